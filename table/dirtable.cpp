// The directory table in memory: the block, its header and its records.
#include "table/dirtable.h"

#include <cstdlib>
#include <cstring>

#include "platform/system.h"

namespace quentar {

using namespace layout;

uint8_t* DirTable = nullptr;

DateStamp TodayStamp() {
    const CalendarDate today = Today();
    return DateStamp{static_cast<int16_t>(today.year - 1900), static_cast<uint8_t>(today.day),
                     static_cast<uint8_t>(today.month)};
}

bool AllocateDirTable() {
    // calloc, not new (std::nothrow): the latter throws and catches inside,
    // and with no memory left even for the exception that ends the program.
    DirTable = static_cast<uint8_t*>(std::calloc(TableBytes, 1));
    return DirTable != nullptr;
}

int16_t RecordCount() { return Get16(DirTable + CountOffset); }
int UsableRecordCount() { return ClampedCount(RecordCount()); }
void SetRecordCount(int16_t count) { Put16(DirTable + CountOffset, count); }
uint8_t GetSortMethod() { return DirTable[SortOffset]; }
void SetSortMethod(uint8_t method) { DirTable[SortOffset] = method; }

DateStamp GetDate(int slot) { return DateIn(DirTable, slot); }

void SetDate(int slot, DateStamp date) {
    uint8_t* p = DirTable + DateOffset + 4 * slot;
    Put16(p, date.year);
    p[2] = date.day;
    p[3] = date.month;
}

uint8_t* RecordSlot(int i) { return DirTable + SlotBytes * i; }

const char* RecordName(int i) {
    // A name without its zero (no sound file holds one, so only a table
    // written byte by byte) is cut to 12 characters in place. A terminated name is only read: the bytes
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

}  // namespace quentar
