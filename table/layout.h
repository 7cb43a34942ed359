// The byte layout of the directory table and of DIRSIZE.DAT: the sizes of
// its slots, the size markers, the sort methods, the date of a
// measurement, and the little-endian fields of a raw image as the table's
// own files read and write them.
#pragma once

#include <cstdint>

namespace quentar {

inline constexpr int SlotBytes = 37;
inline constexpr int TableSlots = 256;
inline constexpr int MaxRecords = TableSlots - 1;
inline constexpr int TableBytes = SlotBytes * TableSlots;  // 9,472
inline constexpr int NameBytes = 13;                        // 12 characters + zero
inline constexpr int HistorySlots = 3;

// Size slot markers; any other value is a size in K.
inline constexpr int32_t SizeNA = -1;
inline constexpr int32_t SizeError = -2;
inline constexpr int32_t SizeOverflow = -3;

enum SortMethods : uint8_t { SortBySize = 1, SortByName = 2, SortByChange = 3 };

struct DateStamp {
    int16_t year = 0;  // year minus 1900
    uint8_t day = 0;
    uint8_t month = 0;
    bool Dated() const { return year != 0 || day != 0 || month != 0; }
};

namespace layout {

// Where the header's fields and a record's sizes start in their slot.
inline constexpr int CountOffset = 0;
inline constexpr int SortOffset = 10;
inline constexpr int DateOffset = 13;
inline constexpr int SizeOffset = 13;

inline int16_t Get16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
inline void Put16(uint8_t* p, int16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF);
}
inline int32_t Get32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
inline void Put32(uint8_t* p, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((u >> (8 * i)) & 0xFF);
}

// A count kept within the records a table can hold.
inline int ClampedCount(int16_t count) { return count < 0 ? 0 : count > MaxRecords ? MaxRecords : count; }

// Date `slot` of the header of the image `table`.
inline DateStamp DateIn(const uint8_t* table, int slot) {
    const uint8_t* p = table + DateOffset + 4 * slot;
    DateStamp d;
    d.year = Get16(p);
    d.day = p[2];
    d.month = p[3];
    return d;
}

}  // namespace layout

}  // namespace quentar
