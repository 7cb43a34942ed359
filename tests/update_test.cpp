// The Update on real trees: what lands in the table, how the history ages
// and empties, the table's limit of 255 records and the count of what it
// leaves out, the markers, the batch run that never touches the screen and
// gives the same records under any descriptor limit, CPU set or small
// stack, and the "Working..." window with its bar.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/system.h"
#include "scan/measure.h"
#include "table/dirtable.h"
#include "table/load.h"
#include "table/update.h"
#include "tui/console.h"
#include "tui/headless.h"
#include "tui/window.h"
#include "view/banner.h"
#include "view/tablescreen.h"
#include "support/console_guard.h"
#include "support/run.h"
#include "support/screen_capture.h"
#include "support/table_fixture.h"
#include "support/tree.h"

namespace quentar {
namespace {

using testing::AddRecord;
using testing::MakeDirs;
using testing::MakeFile;

struct Row {
    std::string name;
    int32_t s0, s1, s2;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.name << ", " << r.s0 << ", " << r.s1 << ", " << r.s2 << "}";
}

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (int i = 1; i <= RecordCount(); ++i) rows.push_back({RecordName(i), GetSize(i, 0), GetSize(i, 1), GetSize(i, 2)});
    return rows;
}

DateStamp TodayStamp() {
    const CalendarDate today = Today();
    DateStamp d;
    d.year = static_cast<int16_t>(today.year - 1900);
    d.day = static_cast<uint8_t>(today.day);
    d.month = static_cast<uint8_t>(today.month);
    return d;
}

bool SameDate(DateStamp a, DateStamp b) { return a.year == b.year && a.day == b.day && a.month == b.month; }

class UpdateTest : public testing::TableFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TableFixture::SetUp());
        SetSortMethod(SortByName);
        ClusterBytes = 2048;
        baseline_ = MeasureLiveBlocks();
    }
    void TearDown() override {
        MeasureAllocationFault = nullptr;
        EXPECT_EQ(SubdirList, nullptr);
        EXPECT_EQ(MeasureLiveBlocks(), baseline_);
        ClusterBytes = 2048;
        TableFixture::TearDown();
        testing::RemoveTree(dir_.Path());
    }
    const std::string& Root() const { return dir_.Path(); }

    int64_t baseline_ = 0;
};

constexpr int32_t NA = SizeNA;

std::string Numbered(const char* prefix, int i) { return std::string(prefix).append(std::to_string(i)); }

// The tree of the acceptance check: every file counted by the formula,
// hidden files too, dot directories left out, names sorted bytewise.
void MakeMixedTree(const std::string& root) {
    MakeFile(root, "BIN/zero", 0);
    MakeFile(root, "BIN/one", 1);
    MakeFile(root, "BIN/sub/below", 2047);
    MakeFile(root, "BIN2/exact", 2048);
    MakeFile(root, "BIN2/.hidden", 2049);
    MakeFile(root, "DOCS/a/b/c/deep", 100000);
    MakeFile(root, "DOCS/.cache/big", 1 << 20);
    MakeFile(root, "_TMP/x", 10);
    MakeFile(root, ".git/objects", 1 << 20);
    MakeFile(root, "top-level-file", 5000);
}

TEST_F(UpdateTest, FirstUpdateStoresTheFormulaInKWithTodaysDate) {
    MakeMixedTree(Root());
    EXPECT_TRUE(UpdateTable().updated);
    const std::vector<Row> expected = {
        {"BIN", (3 * 2048) >> 10, NA, NA},
        {"BIN2", (4096 + 4096) >> 10, NA, NA},
        {"DOCS", ((100000 / 2048 + 1) * 2048) >> 10, NA, NA},
        {"_TMP", 2, NA, NA},
    };
    EXPECT_EQ(Rows(), expected);
    EXPECT_TRUE(SameDate(GetDate(0), TodayStamp()));
    EXPECT_FALSE(GetDate(1).Dated());
    EXPECT_FALSE(GetDate(2).Dated());
}

TEST_F(UpdateTest, HistoryAgesAndVanishedDirectoriesLeaveAtTheThirdUpdate) {
    MakeFile(Root(), "stays/f", 3000);
    MakeFile(Root(), "goes/f", 5000);
    UpdateTable();
    const DateStamp first = GetDate(0);
    testing::RemoveTree(Root() + "/goes");
    MakeFile(Root(), "stays/g", 3000);
    MakeFile(Root(), "arrives/f", 1);
    UpdateTable();
    EXPECT_TRUE(SameDate(GetDate(1), first));
    EXPECT_EQ(Rows(), (std::vector<Row>{{"arrives", 2, NA, NA}, {"goes", NA, 6, NA}, {"stays", 8, 4, NA}}));
    UpdateTable();
    EXPECT_EQ(Rows(), (std::vector<Row>{{"arrives", 2, 2, NA}, {"goes", NA, NA, 6}, {"stays", 8, 8, 4}}));
    UpdateTable();  // the third after its last measurement
    EXPECT_EQ(Rows(), (std::vector<Row>{{"arrives", 2, 2, 2}, {"stays", 8, 8, 8}}));
}

TEST_F(UpdateTest, WithoutSubdirectoriesTheTableOnlyAgesAndSheds) {
    // Two neighbours to drop, one that stays, one that stays on its oldest
    // value, and a last record to drop.
    AddRecord("A", NA, 1, NA);
    AddRecord("B", NA, NA, 2);
    AddRecord("C", NA, NA, 3);
    AddRecord("D", 5, NA, NA);
    AddRecord("E", NA, 7, NA);
    AddRecord("F", NA, NA, 9);
    SetDate(0, DateStamp{93, 1, 2});
    SetDate(1, DateStamp{92, 3, 4});
    UpdateTable();
    EXPECT_EQ(Rows(), (std::vector<Row>{{"A", NA, NA, 1}, {"D", NA, 5, NA}, {"E", NA, NA, 7}}));
    EXPECT_TRUE(SameDate(GetDate(0), TodayStamp()));
    EXPECT_TRUE(SameDate(GetDate(1), DateStamp{93, 1, 2}));
    EXPECT_TRUE(SameDate(GetDate(2), DateStamp{92, 3, 4}));
}

TEST_F(UpdateTest, SizesAreWholeKWithTheRemainderDropped) {
    ClusterBytes = 512;
    MakeFile(Root(), "half/f", 100);        // 512 bytes: 0 K
    MakeFile(Root(), "one-and-half/f", 1024);  // 1536 bytes: 1 K
    UpdateTable();
    EXPECT_EQ(Rows(), (std::vector<Row>{{"half", 0, NA, NA}, {"one-and-half", 1, NA, NA}}));
}

std::atomic<bool> failBin{false};
bool FailForBin(const char* dir) { return failBin && std::strcmp(dir, "BIN") == 0; }

TEST_F(UpdateTest, ErrorAndOverflowMarkersGoToNewAndExistingRecords) {
    MakeMixedTree(Root());
    MakeFile(Root(), "HUGE/f", 2100000001ull);
    AddRecord("BIN", 10, NA, NA);
    AddRecord("HUGE", 20, NA, NA);
    MakeFile(Root(), "NEWHUGE/f", 3000000000ull);
    MakeFile(Root(), "NEWHUGE/g", 1);
    failBin = true;
    MeasureAllocationFault = FailForBin;
    UpdateTable();
    MeasureAllocationFault = nullptr;
    failBin = false;
    std::map<std::string, Row> byName;
    for (const Row& r : Rows()) byName[r.name] = r;
    EXPECT_EQ(byName["BIN"], (Row{"BIN", SizeError, 10, NA}));
    EXPECT_EQ(byName["HUGE"], (Row{"HUGE", SizeOverflow, 20, NA}));
    EXPECT_EQ(byName["NEWHUGE"], (Row{"NEWHUGE", SizeOverflow, NA, NA}));
    EXPECT_EQ(byName["BIN2"].s0, 8);
    EXPECT_EQ(RecordCount(), 6);
}

// What an Update tells, with the message of each failure.
class RecordingProgress final : public UpdateProgress {
public:
    void Started() override {}
    void Measuring(int, int) override { ++measuring; }
    void Failed(const char* message) override { failures.emplace_back(message); }
    void Finished() override { ++finished; }
    int measuring = 0, finished = 0;
    std::vector<std::string> failures;
};

std::set<std::string> failingDirs;
bool FailTheseDirs(const char* dir) { return failingDirs.count(dir) != 0; }

// When every directory fails to be measured, and all for one cause, the
// Update fails as a listing that cannot be read does: the table as it was,
// one message for all. Otherwise each failure stands as ERROR with its own
// message and the rest is merged.
TEST_F(UpdateTest, EveryDirectoryFailingAlikeFailsTheUpdate) {
    for (const char* d : {"a", "b", "c"}) MakeFile(Root(), std::string(d) + "/f", 1);
    const std::string oom = OutOfMemoryText;
    const struct {
        std::set<std::string> failing;
        bool updated;
        size_t messages;
    } cases[] = {
        {{"a", "b", "c"}, false, 1},
        {{"a", "b"}, true, 2},
        {{"c"}, true, 1},
        {{}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing.size());
        std::memset(DirTable + SlotBytes, 0, TableBytes - SlotBytes);
        SetRecordCount(0);
        AddRecord("a", 5, 7, 9);
        SetDate(0, DateStamp{93, 1, 2});
        const std::vector<uint8_t> before(DirTable, DirTable + TableBytes);
        failingDirs = c.failing;
        MeasureAllocationFault = FailTheseDirs;
        RecordingProgress progress;
        const UpdateResult result = UpdateTable(progress);
        EXPECT_EQ(result.updated, c.updated);
        MeasureAllocationFault = nullptr;
        EXPECT_EQ(progress.measuring, 3);
        EXPECT_EQ(progress.finished, 1);
        EXPECT_EQ(progress.failures, std::vector<std::string>(c.messages, oom));
        if (!c.updated) {
            EXPECT_EQ(std::vector<uint8_t>(DirTable, DirTable + TableBytes), before);
            EXPECT_EQ(result.failure, oom);
            continue;
        }
        for (const Row& r : Rows())
            EXPECT_EQ(r.s0, c.failing.count(r.name) ? SizeError : 2) << r.name;
        EXPECT_EQ(RecordCount(), 3);
    }
    failingDirs.clear();
    // One directory alone that fails is every directory.
    testing::RemoveTree(Root() + "/b");
    testing::RemoveTree(Root() + "/c");
    failingDirs = {"a"};
    MeasureAllocationFault = FailTheseDirs;
    EXPECT_FALSE(UpdateTable().updated);
    MeasureAllocationFault = nullptr;
    failingDirs.clear();
}

TEST_F(UpdateTest, ThreeHundredSubdirectoriesGiveAConsistentFullTable) {
    for (int i = 0; i < 300; ++i) MakeFile(Root(), Numbered("d", 1000 + i) + "/f", 1);
    for (int round = 0; round < 2; ++round) {
        UpdateTable();
        ASSERT_EQ(RecordCount(), MaxRecords);
        std::set<std::string> names;
        for (const Row& r : Rows()) {
            names.insert(r.name);
            EXPECT_EQ(r.s0, 2) << r.name;
        }
        EXPECT_EQ(names.size(), 255u);
    }
}

TEST_F(UpdateTest, AFullTableShedsEmptyRecordsBeforeLeavingNewDirectoriesOut) {
    // 250 records about to hold nothing, 5 that keep a value: 10 new
    // directories all find room once the empty ones are dropped.
    for (int i = 0; i < 250; ++i) AddRecord((Numbered("old", i)).c_str(), NA, NA, 7);
    for (int i = 0; i < 5; ++i) AddRecord((Numbered("kept", i)).c_str(), 7, NA, NA);
    for (int i = 0; i < 10; ++i) MakeFile(Root(), Numbered("new", i) + "/f", 1);
    UpdateTable();
    EXPECT_EQ(RecordCount(), 15);

    // 255 records that all keep a value: the new directories wait.
    std::memset(DirTable + SlotBytes, 0, TableBytes - SlotBytes);
    SetRecordCount(0);
    for (int i = 0; i < 255; ++i) AddRecord((Numbered("full", i)).c_str(), 7, NA, NA);
    UpdateTable();
    ASSERT_EQ(RecordCount(), MaxRecords);
    for (const Row& r : Rows()) EXPECT_EQ(r.name.substr(0, 4), "full");
}

TEST_F(UpdateTest, ShortNamesCarryTheHistoryAcrossUpdates) {
    const std::vector<std::string> names = {"tab\tname", "\x1b[1mbold", "caf\xc3\xa9",
                                            "a_directory_name_of_28_chars"};
    for (const std::string& n : names) MakeFile(Root(), n + "/f", 1);
    UpdateTable();
    UpdateTable();
    ASSERT_EQ(RecordCount(), 4);
    for (const Row& r : Rows()) {
        EXPECT_EQ(r.s0, 2) << r.name;
        EXPECT_EQ(r.s1, 2) << r.name;
        EXPECT_LE(r.name.size(), 12u);
    }
}

TEST_F(UpdateTest, BatchUpdateWritesTheFileAndNothingElse) {
    MakeMixedTree(Root());
    const testing::RunResult run = testing::RunQuentar({"/U", "/S"}, Root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    LoadTable();
    ASSERT_EQ(RecordCount(), 4);
    // The program counts in the drive's own clusters.
    const uint64_t cluster = QueryDrive(".").clusterBytes;
    EXPECT_EQ(Rows()[0], (Row{"BIN", static_cast<int32_t>((3 * cluster) >> 10), NA, NA}));
    EXPECT_TRUE(SameDate(GetDate(0), TodayStamp()));
}

// The first CPU this process may run on, for taskset.
int FirstAllowedCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) return cpu;
    return 0;
}

// The result never depends on the descriptor limit nor on the CPUs:
// "quentar /U /S" under each limit, pinned to one CPU and on all of them,
// run several times, stores the records of the one-CPU run under the
// default limit. The trees are many small directories, deeper and wider
// than a low limit lets the walk keep open.
TEST_F(UpdateTest, DescriptorLimitAndCpusNeverChangeTheResult) {
    for (int t = 0; t < 4; ++t) {
        const std::string top = Numbered("tree", t);
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j)
                for (int k = 0; k < 4; ++k)
                    MakeFile(Root(), top + "/" + Numbered("a", i) + "/" + Numbered("b", j) + "/" + Numbered("c", k) + "/f",
                             static_cast<uint64_t>(100 * (t + i + j + k)));
        testing::MakeChain(Root(), top, 60 + 20 * t, "down", 1, 5000);
    }
    const std::string pin = "taskset -c " + std::to_string(FirstAllowedCpu()) + " ";
    const auto records = [&](const std::string& limit, bool oneCpu) {
        unlink((Root() + "/DIRSIZE.DAT").c_str());
        // Only the standard streams go with it, whatever the test runner left open.
        const std::string command =
            std::string("for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done; ") +
            (limit.empty() ? "" : "ulimit -n " + limit + " && ") + "exec " + (oneCpu ? pin : "") + "'" +
            QUENTAR_BIN + "' /U /S";
        const testing::RunResult run = testing::Run("/bin/bash", {"-c", command}, Root());
        EXPECT_EQ(run.status, 0) << command;
        EXPECT_EQ(run.err, "") << command;
        return testing::ReadAll(Root() + "/DIRSIZE.DAT").substr(SlotBytes);  // the records, not the date
    };
    const std::string reference = records("", true);
    ASSERT_EQ(reference.size(), 4u * SlotBytes);
    LoadTable();
    for (const Row& r : Rows()) EXPECT_GT(r.s0, 100) << r.name;  // sizes, not markers
    // 5: the standard streams, the lock and one for the walk.
    for (const char* limit : {"5", "6", "12", "16", "20", "32", ""}) {
        for (const bool oneCpu : {true, false}) {
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(::testing::Message() << "ulimit -n " << (*limit ? limit : "default") << ", "
                                                  << (oneCpu ? "one CPU" : "all CPUs") << ", run " << round);
                EXPECT_EQ(records(limit, oneCpu), reference);
            }
        }
    }
}

// Nothing large lives on the stack: batch runs with a stack of 48 K and of
// 24 K (the C library itself needs about 16 K) end as with the default.
TEST_F(UpdateTest, BatchRunsOnASmallStack) {
    for (int i = 0; i < 300; ++i) MakeFile(Root(), Numbered("d", i) + "/e/f", 1);
    MakeFile(Root(), "d0/g/h", 1);
    const auto records = [&](const std::string& stack) {
        unlink((Root() + "/DIRSIZE.DAT").c_str());
        const std::string command =
            (stack.empty() ? "" : "ulimit -s " + stack + " && ") + "exec '" + QUENTAR_BIN + "' /U /S /F=report.txt";
        const testing::RunResult run = testing::Run("/bin/sh", {"-c", command}, Root());
        EXPECT_EQ(run.status, 0) << command;
        return testing::ReadAll(Root() + "/DIRSIZE.DAT").substr(SlotBytes) + testing::ReadAll(Root() + "/report.txt");
    };
    const std::string reference = records("");
    ASSERT_EQ(reference.substr(0, 255u * SlotBytes).size(), 255u * SlotBytes);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's guard zones and its thread start make every frame
    // larger: 24 K fails now and then in the C library's own start of a
    // thread, so the smaller stack is 32 K there.
    const char* const small = "32";
#else
    const char* const small = "24";
#endif
    for (const char* stack : {"48", small})
        for (int round = 0; round < 5; ++round) EXPECT_EQ(records(stack), reference) << "ulimit -s " << stack;
}

// --- the interactive Update ------------------------------------------------

// Keeps the progress bar's cells (row 13, columns 30-49 of a 25-row screen)
// each time the console is presented, and whether the error box showed.
class WatchingBackend : public HeadlessBackend {
public:
    using HeadlessBackend::HeadlessBackend;
    void Present(const uint8_t* cells, int rows, int col, int row, bool cursor, int pc, int pr) override {
        HeadlessBackend::Present(cells, rows, col, row, cursor, pc, pr);
        std::string bar;
        for (int c = 30; c <= 49; ++c) bar += static_cast<char>(cells[((13 - 1) * 80 + (c - 1)) * 2]);
        if (bar.find(static_cast<char>(0xB1)) != std::string::npos &&
            (bars.empty() || bars.back() != bar))
            bars.push_back(bar);
        const std::string text = RowText(11, 1, 80) + RowText(12, 1, 80);
        if (text.find("Out of memory error") != std::string::npos) sawError = true;

        if (text.find("Working...") != std::string::npos) {
            working = RowText(11, 26, 46);
            workingAttr = CellAttr(37, 11);
        }
    }
    std::vector<std::string> bars;
    bool sawError = false;
    std::string working;
    uint8_t workingAttr = 0;
};

int Blocks(const std::string& bar) { return static_cast<int>(std::count(bar.begin(), bar.end(), static_cast<char>(0xDB))); }

class InteractiveUpdateTest : public UpdateTest {
protected:
    void SetUp() override {
        UpdateTest::SetUp();
        watch_.Start(25);
        TextMode(ModeC80);
        ScreenRows = 25;
    }
    void TearDown() override {
        watch_.Stop();
        UpdateTest::TearDown();
    }
    std::vector<int> BlockCounts() const {
        std::vector<int> counts;
        for (const std::string& bar : watch_->bars) counts.push_back(Blocks(bar));
        return counts;
    }
    // The Update as the console runs it, in its "Working..." window.
    static UpdateResult UpdateInWindow() {
        UpdateWindow window;
        return UpdateTable(window);
    }
    testing::ConsoleGuard<WatchingBackend> watch_;
};

TEST_F(InteractiveUpdateTest, TheBarShowsWhatIsDoneBeforeEachDirectory) {
    for (const char* d : {"a", "b", "c"}) MakeFile(Root(), std::string(d) + "/f", 1);
    UpdateInWindow();
    EXPECT_EQ(BlockCounts(), (std::vector<int>{0, 6, 13}));
    EXPECT_EQ(watch_->working, "           Working...");
    EXPECT_EQ(watch_->workingAttr, 0x5E);  // yellow on magenta
    EXPECT_EQ(WindowStackDepth(), 0);
    EXPECT_EQ(RecordCount(), 3);
}

TEST_F(InteractiveUpdateTest, OneDirectoryLeavesTheBarEmptyAndMany256StopAt19) {
    MakeFile(Root(), "only/f", 1);
    const UpdateResult one = UpdateInWindow();
    EXPECT_EQ(BlockCounts(), (std::vector<int>{0}));
    watch_->bars.clear();
    EXPECT_EQ(one.leftOut, 0);
    testing::RemoveTree(Root() + "/only");
    for (int i = 0; i < 256; ++i) MakeDirs(Root(), Numbered("d", i));
    const UpdateResult full = UpdateInWindow();
    ASSERT_FALSE(watch_->bars.empty());
    EXPECT_EQ(Blocks(watch_->bars.back()), 19);
    EXPECT_EQ(full.leftOut, 2);  // beside "only", 254 of the 256 find a record
    EXPECT_EQ(WindowStackDepth(), 0);
}

// 300 subdirectories: 44 beyond what the listing takes and one more than
// the table holds. The Update counts them (the console shows the count once
// it has redrawn the table); batch mode says so in one line on standard
// error, and still succeeds.
TEST(LeftOut, OneSubdirectoryIsSingular) {
    const struct {
        int32_t count;
        const char* text;
    } cases[] = {
        {1, "1 subdirectory did not fit in the table (it holds 255)."},
        {2, "2 subdirectories did not fit in the table (it holds 255)."},
        {45, "45 subdirectories did not fit in the table (it holds 255)."},
    };
    for (const auto& c : cases) {
        UpdateResult result;
        result.leftOut = c.count;
        char text[ErrorTextBytes];
        LeftOutText(result, text, sizeof text);
        EXPECT_EQ(std::string(text), c.text);
    }
}

TEST_F(InteractiveUpdateTest, DirectoriesLeftOutAreCountedAndSaid) {
    for (int i = 0; i < 300; ++i) MakeDirs(Root(), Numbered("d", i));
    const std::string message = "45 subdirectories did not fit in the table (it holds 255).";
    const UpdateResult result = UpdateInWindow();
    EXPECT_EQ(result.leftOut, 45);
    char text[ErrorTextBytes];
    LeftOutText(result, text, sizeof text);
    EXPECT_EQ(text, message);
    EXPECT_EQ(WindowStackDepth(), 0);
    EXPECT_EQ(RecordCount(), MaxRecords);

    const testing::RunResult run = testing::RunQuentar({"/U", "/S"}, Root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("quentar: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(message + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST_F(InteractiveUpdateTest, OutOfMemoryShowsTheErrorBoxAndGoesOn) {
    MakeMixedTree(Root());
    watch_->PushKey(13);
    failBin = true;
    MeasureAllocationFault = FailForBin;
    UpdateInWindow();
    MeasureAllocationFault = nullptr;
    failBin = false;
    EXPECT_TRUE(watch_->sawError);
    EXPECT_EQ(WindowStackDepth(), 0);
    EXPECT_EQ(Rows()[0], (Row{"BIN", SizeError, NA, NA}));
    EXPECT_EQ(Rows()[1].s0, 8);
}

bool FailTheListing(const char* dir) { return std::strcmp(dir, ".") == 0; }

// An Update that cannot list the directory changes nothing in the table:
// not aged, not dated, not compacted, not sorted. The console's window
// shows the reason in its error box; batch mode leaves that to its caller.
TEST_F(InteractiveUpdateTest, AFailedListingLeavesTheTableAsItWas) {
    MakeFile(Root(), "ALPHA/f", 1);
    for (const bool inWindow : {false, true}) {
        SCOPED_TRACE(inWindow);
        std::memset(DirTable + SlotBytes, 0, TableBytes - SlotBytes);
        SetRecordCount(0);
        AddRecord("ZED", 5, 7, 9);
        AddRecord("ALPHA", NA, NA, 3);
        SetDate(0, DateStamp{93, 1, 2});
        SetDate(1, DateStamp{92, 3, 4});
        const std::vector<uint8_t> before(DirTable, DirTable + TableBytes);
        watch_->sawError = false;
        if (inWindow) watch_->PushKey(13);
        MeasureAllocationFault = FailTheListing;
        EXPECT_FALSE((inWindow ? UpdateInWindow() : UpdateTable()).updated);
        MeasureAllocationFault = nullptr;
        EXPECT_EQ(std::vector<uint8_t>(DirTable, DirTable + TableBytes), before);
        EXPECT_EQ(watch_->sawError, inWindow);
        EXPECT_EQ(WindowStackDepth(), 0);
    }
}

// What an Update told its progress, in order.
struct RecordedProgress final : UpdateProgress {
    std::vector<std::string> calls;
    void Started() override { calls.push_back("started"); }
    void Measuring(int done, int total) override {
        calls.push_back(std::to_string(done) + "/" + std::to_string(total));
    }
    void Failed(const char* message) override { calls.push_back(std::string("failed: ") + message); }
    void Finished() override { calls.push_back("finished"); }
};

// Every directory is announced before its result is taken, a measurement
// that runs out of memory is told once it is settled that not every
// directory failed and the Update goes on, and a listing that fails is
// told between the start and the end.
TEST_F(UpdateTest, TellsItsProgressInOrder) {
    MakeMixedTree(Root());
    RecordedProgress all;
    EXPECT_TRUE(UpdateTable(all).updated);
    EXPECT_EQ(all.calls, (std::vector<std::string>{"started", "0/4", "1/4", "2/4", "3/4", "finished"}));

    // Two directories, so that one failing is not every directory failing.
    for (const char* dir : {"DOCS", "_TMP"}) testing::RemoveTree(Root() + "/" + dir);
    const std::string outOfMemory = std::string("failed: ") + OutOfMemoryText;
    const struct {
        bool (*fault)(const char*);
        bool updated;
        std::vector<std::string> calls;
    } cases[] = {
        {FailForBin, true, {"started", "0/2", "1/2", outOfMemory, "finished"}},
        {FailTheListing, false, {"started", outOfMemory, "finished"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.updated);
        ErrorText[0] = 0;
        RecordedProgress progress;
        failBin = true;
        MeasureAllocationFault = c.fault;
        const UpdateResult result = UpdateTable(progress);
        EXPECT_EQ(result.updated, c.updated);
        MeasureAllocationFault = nullptr;
        failBin = false;
        EXPECT_EQ(progress.calls, c.calls);
        EXPECT_EQ(result.failure, std::string(c.updated ? "" : OutOfMemoryText));
        EXPECT_STREQ(ErrorText, "") << "written by the Update itself";
    }
}

}  // namespace
// A directory's name in the Update's error box: a control character in it
// shows as '?' and breaks no line of the box, a UTF-8 letter shows as the
// code page's glyph.
TEST(UpdateBox, ANameWithControlCharactersStaysOnItsLine) {
    testing::ConsoleGuard<CaptureBackend> console(25);
    console->PushKey(' ');
    UpdateWindow window;
    window.Failed("Cannot read a\033[2Jb\007c\r\nd\xC2\x9B\x7F\xC3\xA9: Input/output error.");
    ASSERT_FALSE(console->keyFrames.empty());
    const CapturedFrame& box = console->keyFrames[0];
    std::string line, below;
    for (int col = 11; col <= 58; ++col) line += static_cast<char>(box.Char(col, 11));
    for (int col = 11; col <= 58; ++col) below += static_cast<char>(box.Char(col, 12));
    EXPECT_EQ(line, " Cannot read a?[2Jb?c??d??\x82: Input/output error.");
    EXPECT_EQ(below, std::string(48, ' '));
    EXPECT_EQ(WindowStackDepth(), 0);
}

}  // namespace quentar
