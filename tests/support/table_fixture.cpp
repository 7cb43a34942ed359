/*
 * Empties and fills the one global directory table for tests, and pairs that with entering a
 * scratch directory.
 */
#include "support/table_fixture.h"

#include <cstring>

namespace quentar::testing {

void ClearTable() {
    if (!DirTable) {
        ASSERT_TRUE(AllocateDirTable());
    }
    std::memset(DirTable, 0, TableBytes);
}

void AddRecord(const char* name, int32_t s0, int32_t s1, int32_t s2) { AddRecord(name, {s0, s1, s2}); }

void AddRecord(const char* name, std::initializer_list<int32_t> sizes) {
    // Records count from 1, so the raised count is also the new record's number.
    const int i = RecordCount() + 1;
    SetRecordCount(static_cast<int16_t>(i));
    SetRecordName(i, name);
    int slot = 0;
    for (int32_t size : sizes) SetSize(i, slot++, size);
}

void TableFixture::EnterScratch() {
    cwd_.emplace(dir_.Path());
    ClearTable();
}

}  // namespace quentar::testing
