// The directory table for tests: emptied before each test, records added by
// name and sizes, and fixtures whose tests run in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/tree.h"
#include "table/dirtable.h"
#include "table/load.h"
#include "table/save.h"

namespace quentar::testing {

// The table allocated on first use and every byte zero: no records, no
// dates. A fatal failure when it cannot be allocated.
void ClearTable();

// Appends a record with the sizes of its three slots, newest first.
void AddRecord(const char* name, int32_t s0, int32_t s1 = SizeNA, int32_t s2 = SizeNA);
// Appends a record with the sizes of its newest slots only; the slots not
// given keep what the record's place held. A braced list of sizes picks
// this one.
void AddRecord(const char* name, std::initializer_list<int32_t> sizes);

// Each test runs in a scratch directory of its own with an empty table; the
// directory that was current before is current again after TearDown.
class TableFixture : public ::testing::Test {
protected:
    void SetUp() override { EnterScratch(); }
    void TearDown() override { LeaveScratch(); }

    // For a test that starts over: enter again after leaving, and the
    // table is emptied again.
    void EnterScratch();
    void LeaveScratch() { cwd_.reset(); }

    ScratchDir dir_;

private:
    std::optional<CwdGuard> cwd_;
};

// The same for tests of the data file in the scratch directory: loads and
// unlocked saves that keep what they found, as the entry point does.
class DataFileFixture : public TableFixture {
protected:
    // What the saves told: every failure's reason, in order.
    struct RecordedSaves final : SaveReport {
        std::vector<std::string> failures;
        void Failed(const std::string& reason) override { failures.push_back(reason); }
        void Waiting() override { ADD_FAILURE() << "an unlocked save never waits"; }
    };
    void Load() { loaded_ = LoadTable(); }
    bool Save(bool replaceDamaged = false) {
        saved_ = SaveTable(saves_, loaded_, replaceDamaged);
        return saved_.saved;
    }
    std::string File() { return ReadAll("DIRSIZE.DAT"); }

    RecordedSaves saves_;
    LoadResult loaded_;
    SaveResult saved_;
};

}  // namespace quentar::testing
