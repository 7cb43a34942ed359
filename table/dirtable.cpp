// The directory table in memory and in DIRSIZE.DAT.
#include "table/dirtable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/system.h"
#include "tui/console.h"

namespace quentar {

uint8_t* DirTable = nullptr;
bool BatchMode = false;

namespace {

constexpr const char* DataFileName = "DIRSIZE.DAT";
constexpr int CountOffset = 0;
constexpr int SortOffset = 10;
constexpr int DateOffset = 13;
constexpr int SizeOffset = 13;

std::string saveError;

int16_t Get16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
void Put16(uint8_t* p, int16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF);
}
int32_t Get32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
void Put32(uint8_t* p, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((u >> (8 * i)) & 0xFF);
}

// The data file lives in the current directory; a relative name reaches it
// whatever the length of the directory's path.
std::string DataFilePath() { return DataFileName; }

int ClampedCount(int16_t count) { return count < 0 ? 0 : count > MaxRecords ? MaxRecords : count; }

}  // namespace

bool AllocateDirTable() {
    DirTable = new (std::nothrow) uint8_t[TableBytes];
    if (!DirTable) return false;
    std::memset(DirTable, 0, TableBytes);
    return true;
}

int16_t RecordCount() { return Get16(DirTable + CountOffset); }
int UsableRecordCount() { return ClampedCount(RecordCount()); }
void SetRecordCount(int16_t count) { Put16(DirTable + CountOffset, count); }
uint8_t GetSortMethod() { return DirTable[SortOffset]; }
void SetSortMethod(uint8_t method) { DirTable[SortOffset] = method; }

DateStamp GetDate(int slot) {
    const uint8_t* p = DirTable + DateOffset + 4 * slot;
    DateStamp d;
    d.year = Get16(p);
    d.day = p[2];
    d.month = p[3];
    return d;
}

void SetDate(int slot, DateStamp date) {
    uint8_t* p = DirTable + DateOffset + 4 * slot;
    Put16(p, date.year);
    p[2] = date.day;
    p[3] = date.month;
}

uint8_t* RecordSlot(int i) { return DirTable + SlotBytes * i; }

const char* RecordName(int i) {
    // A damaged file may hold a name without its zero; such a name is cut
    // to 12 characters in place. A terminated name is only read: the bytes
    // behind its zero stay as loaded.
    uint8_t* slot = RecordSlot(i);
    if (!std::memchr(slot, 0, NameBytes)) slot[NameBytes - 1] = 0;
    return reinterpret_cast<const char*>(slot);
}

void SetRecordName(int i, const char* name) {
    uint8_t* slot = RecordSlot(i);
    const size_t n = strnlen(name, NameBytes - 1);
    std::memcpy(slot, name, n);
    slot[n] = 0;
}

int32_t GetSize(int i, int slot) { return Get32(RecordSlot(i) + SizeOffset + 4 * slot); }
void SetSize(int i, int slot, int32_t value) { Put32(RecordSlot(i) + SizeOffset + 4 * slot, value); }

void LoadTable() {
    std::string image;
    if (!ReadFileBytes(DataFilePath(), image, TableBytes)) {
        SetRecordCount(0);
        SetSortMethod(SortByName);
        for (int k = 0; k < HistorySlots; ++k) SetDate(k, DateStamp{});
        return;
    }
    LoadTableImage(reinterpret_cast<const uint8_t*>(image.data()), image.size());
}

void LoadTableImage(const uint8_t* data, size_t length) {
    // The header, then as many records as it announces and the table can
    // take; whatever the image does not supply stays zero.
    std::memcpy(DirTable, data, std::min<size_t>(length, SlotBytes));
    const int16_t count = RecordCount();
    const int usable = ClampedCount(count);
    if (length > SlotBytes)
        std::memcpy(DirTable + SlotBytes, data + SlotBytes,
                    std::min<size_t>(length - SlotBytes, static_cast<size_t>(usable) * SlotBytes));
    // The table now holds exactly the records it could take.
    if (count != usable) SetRecordCount(static_cast<int16_t>(usable));
}

const std::string& LastSaveError() { return saveError; }

bool SaveTable() {
    const int count = UsableRecordCount();
    const size_t length = static_cast<size_t>(SlotBytes) * static_cast<size_t>(count + 1);
    if (WriteFileAtomically(DataFilePath(), DirTable, length, true, saveError)) return true;
    if (BatchMode) {
        std::fprintf(stderr, " ERROR - Cannot save file! (%s: %s)\n", DataFileName, saveError.c_str());
        return false;
    }
    TextColor(15);
    TextBackground(4);
    ClrScr();
    CPrintf("\n ERROR - Cannot save file!");
    Delay(5000);
    return false;
}

int16_t CompareRecords(const uint8_t* a, const uint8_t* b) {
    switch (GetSortMethod()) {
    case SortBySize:
        return Get32(a + SizeOffset) > Get32(b + SizeOffset) ? -1 : 1;
    case SortByName:
        for (int i = 0;; ++i) {
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
            if (b[i] == 0 || i == NameBytes - 1) return 0;
        }
    case SortByChange: {
        // Two's-complement arithmetic on the stored values, markers included.
        const int32_t changeA = static_cast<int32_t>(static_cast<uint32_t>(Get32(a + SizeOffset)) -
                                                     static_cast<uint32_t>(Get32(a + SizeOffset + 4)));
        const int32_t changeB = static_cast<int32_t>(static_cast<uint32_t>(Get32(b + SizeOffset)) -
                                                     static_cast<uint32_t>(Get32(b + SizeOffset + 4)));
        if (changeA == changeB) return 0;
        return changeA > changeB ? -1 : 1;
    }
    default:
        std::printf("Memory corruption error detected!\n");
        return 0;
    }
}

void SortTable() {
    const int count = UsableRecordCount();
    if (count < 2) return;
    // Insertion sort over whole 37-byte slots, reserved bytes included. It
    // stays in bounds whatever the comparison answers (method 1 never
    // answers 0, a corrupt method always does), and 255 records are few.
    uint8_t held[SlotBytes];
    for (int i = 2; i <= count; ++i) {
        std::memcpy(held, RecordSlot(i), SlotBytes);
        int j = i;
        while (j > 1 && CompareRecords(held, RecordSlot(j - 1)) < 0) {
            std::memcpy(RecordSlot(j), RecordSlot(j - 1), SlotBytes);
            --j;
        }
        std::memcpy(RecordSlot(j), held, SlotBytes);
    }
}

}  // namespace quentar
