// The merge of this run's table with the data file as another run saved
// it meanwhile: by MergeTable itself, and as a save makes it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "support/run.h"
#include "support/table_fixture.h"
#include "table/dirtable.h"
#include "table/load.h"
#include "table/merge.h"
#include "table/save.h"

using namespace quentar;
using quentar::testing::AddRecord;
using quentar::testing::WriteAll;

namespace {

using MergeTest = quentar::testing::DataFileFixture;

// A table written as text for the merge cases: dates newest first, then
// each record's name and its three sizes.
struct TableText {
    // The position in this list is the history slot: dates[k] heads the column of each record's
    // k-th size.
    std::vector<DateStamp> dates;
    // Three sizes must be given for each record, NA where there is none, since Build reads indexes
    // 0 to 2 without a check.
    std::vector<std::pair<std::string, std::vector<int32_t>>> records;
};

// Works on the one global table, so each call discards the table built before it; a test that
// needs both takes Image() of the first before it builds the second. It also puts the sort method
// back to SortByName, so another method has to be set after the call.
void Build(const TableText& t) {
    std::memset(DirTable, 0, TableBytes);
    SetSortMethod(SortByName);
    for (size_t k = 0; k < t.dates.size(); ++k) SetDate(static_cast<int>(k), t.dates[k]);
    for (const auto& [name, sizes] : t.records) AddRecord(name.c_str(), sizes[0], sizes[1], sizes[2]);
}

// Slot 0 is the header and the records follow from slot 1, hence the + 1. With slots of 37 bytes a
// table of one record gives 74 bytes. The result is a copy, which a later Build cannot change.
std::string Image() { return std::string(reinterpret_cast<const char*>(DirTable), SlotBytes * (RecordCount() + 1)); }

TableText Read() {
    TableText t;
    // Slots without a date are left out, so a table with two dates compares equal to an
    // expectation that lists two.
    for (int k = 0; k < HistorySlots; ++k)
        if (GetDate(k).Dated()) t.dates.push_back(GetDate(k));
    for (int i = 1; i <= RecordCount(); ++i)
        t.records.push_back({RecordName(i), {GetSize(i, 0), GetSize(i, 1), GetSize(i, 2)}});
    return t;
}

// Both sides of a comparison go through this text, which makes a failure readable: date 10-1 with
// record A of 10, 5, 3 gives "10-1 | A 10 5 3". The year does not appear in it.
std::string Show(const TableText& t) {
    std::string text;
    for (const DateStamp& d : t.dates) text.append(std::to_string(d.month)).append("-").append(std::to_string(d.day)).append(" ");
    // Appended piece by piece: GCC 12 warns falsely about a literal plus a temporary string.
    for (const auto& [name, sizes] : t.records) {
        text.append("| ").append(name);
        for (int32_t v : sizes) text.append(" ").append(std::to_string(v));
    }
    return text;
}

// The year counts from 1900, so 125 is 2025. DateStamp takes the day before the month, the reverse
// of this function's arguments.
constexpr DateStamp D(int month, int day) { return DateStamp{125, static_cast<uint8_t>(day), static_cast<uint8_t>(month)}; }
constexpr int32_t NA = SizeNA;

}  // namespace

TEST_F(MergeTest, MergeKeepsTheThreeNewestDatesOfBothTables) {
    struct Case {
        const char* what;
        TableText mine, theirs;
        bool theirsLater;  // the other run saved after this one's Update
        TableText merged;
    };
    // In the first case the dates of both tables are 10-1, 9-30, 9-29 and 9-20; the first three
    // stay, and A takes 30 and 20 from the file and 10 from this run. In the second, 10-1 appears
    // twice because this run's own Update (11) keeps a column behind the file's (22), while the
    // older shared date 9-30 comes from the file alone. In the fourth, B goes because its one size
    // stood in the 10-1 column that this run's replaces.
    const Case cases[] = {
        {"dates interleave; the fourth is dropped",
         {{D(9, 29), D(9, 20)}, {{"A", {10, 5, NA}}}},
         {{D(10, 1), D(9, 30), D(9, 20)}, {{"A", {30, 20, 5}}, {"B", {7, 6, NA}}}},
         true,
         {{D(10, 1), D(9, 30), D(9, 29)}, {{"A", {30, 20, 10}}, {"B", {7, 6, NA}}}}},
        {"a date in both comes from the file when it was saved later",
         {{D(10, 1), D(9, 30), D(9, 20)}, {{"A", {11, 1, 7}}}},
         {{D(10, 1), D(9, 30)}, {{"A", {22, 2, NA}}}},
         true,
         {{D(10, 1), D(10, 1), D(9, 30)}, {{"A", {22, 11, 2}}}}},
        {"the other table's dates are all newer: this run's Update keeps the third place",
         {{D(9, 29), D(9, 20)}, {{"A", {10, 5, NA}}, {"MINE", {6, NA, NA}}}},
         {{D(10, 2), D(10, 1), D(9, 30)}, {{"A", {3, 2, 1}}}},
         true,
         {{D(10, 2), D(10, 1), D(9, 29)}, {{"A", {3, 2, 10}}, {"MINE", {NA, NA, 6}}}}},
        {"a date in both comes from this run when its Update was later",
         {{D(10, 1), D(9, 30)}, {{"A", {11, 1, NA}}}},
         {{D(10, 1)}, {{"A", {22, NA, NA}}, {"B", {4, NA, NA}}}},
         false,
         {{D(10, 1), D(9, 30)}, {{"A", {11, 1, NA}}}}},
        {"a directory one table lacks is N/A there; one left without a measurement goes",
         {{D(10, 3), D(10, 1)}, {{"A", {1, 3, NA}}, {"E", {SizeError, NA, NA}}}},
         {{D(10, 2), D(7, 1)}, {{"NEW", {2, NA, NA}}, {"OLD", {NA, 9, NA}}}},
         true,
         {{D(10, 3), D(10, 2), D(10, 1)},
          {{"A", {1, NA, 3}}, {"E", {SizeError, NA, NA}}, {"NEW", {NA, 2, NA}}}}},
        {"two Updates on one day in one table stay two columns",
         {{D(10, 2), D(10, 2)}, {{"A", {5, 4, NA}}}},
         {{D(10, 1)}, {{"A", {3, NA, NA}}}},
         true,
         {{D(10, 2), D(10, 2), D(10, 1)}, {{"A", {5, 4, 3}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The other run's table is built first and kept as bytes; this run's must be the one left
        // in DirTable, because the merge works on that in place.
        Build(c.theirs);
        const std::string theirs = Image();
        Build(c.mine);
        // Record 1 is A before and after the merge in each case, so the mark can be looked for in
        // the same slot.
        RecordSlot(1)[30] = 0x5A;  // a reserved byte of this run's record
        NoteTableUpdated();
        // The third argument is the time the file was saved, weighed against the Update noted just
        // above: INT64_MAX is later than any Update, 0 earlier.
        MergeTable(reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size(), c.theirsLater ? INT64_MAX : 0);
        EXPECT_EQ(Show(Read()), Show(c.merged));
        EXPECT_EQ(RecordSlot(1)[30], 0x5A) << "the record is moved whole";
    }
}

// What cannot be merged leaves the table as it was: a damaged image, and
// one dated after today (a wrong clock) that would push every true column out.
TEST_F(MergeTest, MergeRefusesADamagedImageAndOneDatedAfterToday) {
    const CalendarDate today{2025, 10, 2, 4};
    // Stays in force until the nullptr at the end of the test. The checks in between are EXPECT,
    // not ASSERT, because a fatal one would return early and leave this date to the tests that
    // follow.
    SetTodayOverride(&today);
    Build({{D(10, 2), D(10, 1)}, {{"A", {5, 4, NA}}}});
    const std::string mine = Image();
    // The comma runs Build first and then yields Image(). These lines overwrite DirTable, which is
    // why the loop below copies `mine` back for each case.
    const std::string tomorrow = (Build({{D(10, 3)}, {{"Z", {1, NA, NA}}}}), Image());
    const std::string future = (Build({{DateStamp{200, 3, 1}, DateStamp{200, 2, 1}, DateStamp{200, 1, 1}},
                                       {{"ONLY", {1, 1, 1}}}}),
                                Image());
    const struct {
        const char* what;
        std::string image;
        std::string why;
    } cases[] = {
        {"a date of tomorrow", tomorrow, "its newest date is 10-03-2025"},
        {"three dates in 2100", future, "its newest date is 01-03-2100"},
        {"7 bytes", future.substr(0, 7), "it holds 7 bytes, less than its 37-byte header"},
        {"a record short", future.substr(0, future.size() - 1), "its size, 73 bytes, does not fit its count of 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The image covers only the header and the records in use, so the rest of the table is
        // cleared first.
        std::memset(DirTable, 0, TableBytes);
        std::memcpy(DirTable, mine.data(), mine.size());
        NoteTableUpdated();
        std::string why;
        // INT64_MAX makes the file the later one, and still the refusal must come before any byte
        // of the table changes.
        EXPECT_FALSE(MergeTable(reinterpret_cast<const uint8_t*>(c.image.data()), c.image.size(), INT64_MAX, &why));
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(Image(), mine);
    }
    SetTodayOverride(nullptr);
}

// The console's save (it may replace a damaged file) finds the file
// replaced meanwhile by one it cannot merge: it saves its own table and
// says so; a batch save refuses a damaged one and leaves it.
TEST_F(MergeTest, ASaveOverAFileThatCannotBeMergedSaysWhatItKept) {
    const CalendarDate today{2025, 10, 2, 4};
    SetTodayOverride(&today);
    const std::string future = (Build({{DateStamp{200, 3, 1}}, {{"ONLY", {1, NA, NA}}}}), Image());
    // A count of 2 needs three slots of 37 bytes, 111 in all, and only 100 are there.
    std::string damaged(100, '\0');
    damaged[0] = 2;  // two records announced, not there whole
    // The console flag makes a difference only for the damaged file; one dated after today is
    // replaced, with a notice, either way.
    const struct {
        const char* what;
        std::string found;
        bool console;
        bool saved;
        std::string notice;
    } cases[] = {
        {"dated after today, console", future, true, true,
         "DIRSIZE.DAT, dated after today, was not merged:\n\r its newest date is 01-03-2100.\n\r "
         "The file now holds this run's table alone."},
        {"dated after today, batch", future, false, true,
         "DIRSIZE.DAT, dated after today, was not merged:\n\r its newest date is 01-03-2100.\n\r "
         "The file now holds this run's table alone."},
        {"damaged, console", damaged, true, true,
         "DIRSIZE.DAT, found damaged, was not merged:\n\r its size, 100 bytes, does not fit its count of 2.\n\r "
         "The file now holds this run's table alone."},
        {"damaged, batch", damaged, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Build({{D(9, 30)}, {{"A", {4, NA, NA}}}});
        WriteAll("DIRSIZE.DAT", Image());
        // Load ties this run to the file as it is now; the different file written further down is
        // then seen as changed, which sends Save into the merge.
        Load();
        Build({{D(10, 2), D(9, 30)}, {{"A", {5, 4, NA}}}});
        NoteTableUpdated();
        const std::string mine = Image();
        WriteAll("DIRSIZE.DAT", c.found);
        EXPECT_EQ(Save(c.console), c.saved);
        EXPECT_EQ(saved_.notice, c.notice);
        // A refused save must leave the found file byte for byte.
        EXPECT_EQ(File(), c.saved ? mine : c.found);
        if (!c.saved) {
            EXPECT_EQ(saved_.failure, "DIRSIZE.DAT is damaged: its size, 100 bytes, does not fit its count of 2; "
                                       "it must be removed or restored");
        }
    }
    SetTodayOverride(nullptr);
}

TEST_F(MergeTest, MergedTableIsSortedByThisRunsMethod) {
    Build({{D(10, 1)}, {{"A", {30, NA, NA}}}});
    const std::string theirs = Image();
    Build({{D(10, 2)}, {{"Z", {1, NA, NA}}, {"M", {50, NA, NA}}}});
    // Has to follow Build, which sets SortByName.
    SetSortMethod(SortBySize);
    MergeTable(reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size(), INT64_MAX);
    // Sizes sort by the newest column, largest first: M has 50 and Z has 1, and A comes last
    // because it is N/A there, although its 30 in the second column is larger than Z's.
    EXPECT_EQ(Show(Read()), Show({{D(10, 2), D(10, 1)}, {{"M", {50, NA, NA}}, {"Z", {1, NA, NA}}, {"A", {NA, 30, NA}}}}));
    EXPECT_EQ(GetSortMethod(), SortBySize);
}

TEST_F(MergeTest, SaveReplacesAFileUnchangedSinceTheLoadAndMergesAChangedOne) {
    Build({{D(10, 1)}, {{"A", {5, NA, NA}}, {"OLD", {7, NA, NA}}}});
    WriteAll("DIRSIZE.DAT", Image());
    Load();
    // This run's Update: OLD is gone, so its record went.
    Build({{D(10, 2), D(10, 1)}, {{"A", {6, 5, NA}}}});
    NoteTableUpdated();
    // A merge here would bring OLD back, since its 7 belongs to 10-1, a date still among the three
    // newest.
    ASSERT_TRUE(Save());
    EXPECT_EQ(File(), Image()) << "nothing merged back";

    // This run updates again; another run saves after that Update.
    Build({{D(10, 4), D(10, 2), D(10, 1)}, {{"A", {9, 6, 5}}}});
    NoteTableUpdated();
    const std::string mine = Image();
    Build({{D(10, 3), D(10, 2), D(10, 1)}, {{"A", {8, 6, 5}}, {"B", {1, NA, NA}}}});
    WriteAll("DIRSIZE.DAT", Image());
    std::memset(DirTable, 0, TableBytes);
    // Restored from bytes rather than by Build and NoteTableUpdated, which would date this run's
    // Update after the other run's save.
    std::memcpy(DirTable, mine.data(), mine.size());
    ASSERT_TRUE(Save());
    // Cleared so that what is read next can only have come from the file.
    std::memset(DirTable, 0, TableBytes);
    Load();
    // Of the four dates 10-1 drops out. A's 8 and B's 1 come from the other run's 10-3, and B is
    // N/A on the two dates where it was not measured.
    EXPECT_EQ(Show(Read()), Show({{D(10, 4), D(10, 3), D(10, 2)}, {{"A", {9, 8, 6}}, {"B", {NA, 1, NA}}}}));
}
