// The directory table: one block of 256 slots of 37 bytes that is also the
// byte image of DIRSIZE.DAT. Slot 0 is the header (record count, sort
// method, three dates newest first), slots 1..count are the directory
// records (name and three sizes in K, newest first).
//
// The block is kept as raw bytes so that loading and saving are plain
// copies and reserved bytes survive untouched; the accessors below read and
// write the little-endian fields explicitly (table/layout.h), independent
// of struct layout.
// Loading is in table/load.h, the merge of another run's file in
// table/merge.h, saving in table/save.h, sorting in table/sort.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "table/layout.h"

namespace quentar {

// The table; null until the entry point allocates it.
extern uint8_t* DirTable;

// Allocate and zero the table. False when memory runs out (nothing is kept).
bool AllocateDirTable();

// Header fields.
int16_t RecordCount();
// The records the table really holds: the count kept within 0..255, so a
// damaged count never leads a reader past the table.
int UsableRecordCount();
void SetRecordCount(int16_t count);
uint8_t GetSortMethod();
void SetSortMethod(uint8_t method);
DateStamp GetDate(int slot);
void SetDate(int slot, DateStamp date);

// Record i (1..255) fields.
uint8_t* RecordSlot(int i);             // the record's 37 bytes
const char* RecordName(int i);          // at most 12 characters, always terminated
void SetRecordName(int i, const char* name);  // copies at most 12 characters and the zero
int32_t GetSize(int i, int slot);
void SetSize(int i, int slot, int32_t value);

// The data file, in the current directory.
inline constexpr const char* DataFileName = "DIRSIZE.DAT";

// Today as the table dates a measurement.
DateStamp TodayStamp();

}  // namespace quentar
