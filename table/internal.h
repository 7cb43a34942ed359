// What the files of the table folder share and nobody else uses: the
// little-endian fields of the image, dates compared, and the data file as
// this table last saw it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/readfile.h"
#include "table/dirtable.h"

namespace quentar::table_internal {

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

inline int ClampedCount(int16_t count) { return count < 0 ? 0 : count > MaxRecords ? MaxRecords : count; }

inline DateStamp DateIn(const uint8_t* table, int slot) {
    const uint8_t* p = table + DateOffset + 4 * slot;
    DateStamp d;
    d.year = Get16(p);
    d.day = p[2];
    d.month = p[3];
    return d;
}

inline bool SameDate(DateStamp a, DateStamp b) { return a.year == b.year && a.month == b.month && a.day == b.day; }
inline bool Newer(DateStamp a, DateStamp b) {
    if (a.year != b.year) return a.year > b.year;
    if (a.month != b.month) return a.month > b.month;
    return a.day > b.day;
}

// The data file lives in the current directory; a relative name reaches it
// whatever the length of the directory's path.
inline std::string DataFilePath() { return DataFileName; }

// The header, then as many records as it announces and a table can take;
// whatever the image does not supply stays zero. `table` must be zero.
void LoadImageInto(uint8_t* table, const uint8_t* data, size_t length);

// The table of a file that is missing, unreadable or damaged.
void ClearToEmptyTable();

// Why a data file that is there cannot be loaded or saved over; "" when it
// can (read, missing, or no regular file).
std::string ReadProblem(const FileContents& file);

// The load tells the save what the file held (see table/save.cpp).
void NoteFileLoaded(const FileContents& file);

}  // namespace quentar::table_internal
