// The console's command loop on the headless console: the navigation rules
// and which moves clear the table window, the history columns, the Print,
// Sort and Quit dialogs, saving on Quit, Display, Help and the mouse. Every
// command must leave the window stack and the mouse pointer as it found them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/console_loop.h"
#include "app/dialogs.h"
#include "platform/system.h"
#include "scan/measure.h"
#include "support/permissions.h"
#include "support/console_guard.h"
#include "support/run.h"
#include "support/screen_capture.h"
#include "support/table_fixture.h"
#include "table/dirtable.h"
#include "table/load.h"
#include "table/save.h"
#include "tui/button.h"
#include "tui/console.h"
#include "tui/headless.h"
#include "tui/mouse.h"
#include "tui/window.h"
#include "view/banner.h"
#include "view/tableview.h"

using namespace quentar;
using quentar::testing::Exists;
using quentar::testing::ReadAll;
using quentar::testing::WriteAll;

namespace {

namespace fs = std::filesystem;

constexpr int ScanUp = 0x48, ScanDown = 0x50, ScanLeft = 0x4B, ScanRight = 0x4D;
constexpr int ScanHome = 0x47, ScanEnd = 0x4F, ScanPgUp = 0x49, ScanPgDn = 0x51;
constexpr uint16_t Up = NavUp, Down = NavDown, Left = NavLeft, Right = NavRight, Home = NavHome, End = NavEnd;
constexpr uint16_t PgUp = NavPageUp, PgDn = NavPageDown;
constexpr uint16_t SortCmd = CmdSort, DisplayCmd = CmdDisplay, PrintCmd = CmdPrint, HelpCmd = CmdHelp;
constexpr uint16_t QuitCmd = CmdQuit, UpdateCmd = CmdUpdate;
constexpr int ConsoleWindowRecords = 3 * 4;  // banner, menu, table; four steps each

class ConsoleLoopTest : public quentar::testing::TableFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TableFixture::SetUp());
        SetSortMethod(SortByName);
        ClusterBytes = 4096;
        TopIndex = 1;
        HistoryOffset = 0;
        DirtyFlag = 0;
        SaveLockWaitSeconds = DataFileLockSeconds;
    }

    void TearDown() override {
        Finish();
        TableFixture::TearDown();
    }

    // Close what a test left open and give the console up.
    static void Finish() {
        while (WindowStackDepth() > 0) CloseWindow();
        ConsoleStop();
    }

    // The console screen as the start-up leaves it, with the table and the
    // status line drawn as the loop draws them first.
    void Start(int terminalRows = 25, bool standardOutput = false) {
        keys_.Start(terminalRows, true, standardOutput);
        TheMouse.Reset();
        SetCursorType(NoCursor);
        DrawBanner();
        DrawMenuBar();
        ASSERT_EQ(WindowStackDepth(), ConsoleWindowRecords);
    }

    // Run the whole loop over the scripted input; it must come back through
    // Quit with every window closed and the screen cleared to grey on black.
    void RunLoop() {
        ConsoleLoop(loaded_);
        EXPECT_EQ(WindowStackDepth(), 0);
        EXPECT_EQ(CellChar(40, 12), ' ');
        EXPECT_EQ(CellAttr(40, 12), 0x07);
        EXPECT_EQ(CellAttr(60, 7), 0x07);
    }

    // One command as the loop carries it out; afterwards the console's
    // windows are the three of the start-up and the pointer is shown again.
    void Command(uint16_t command) {
        ASSERT_TRUE(ConsoleCommand(command, loaded_)) << command;
        EXPECT_EQ(WindowStackDepth(), ConsoleWindowRecords) << command;
        EXPECT_TRUE(TheMouse.IsVisible()) << command;
        EXPECT_EQ(MouseDriver::ShowCounter(), 0) << command;
    }

    // Records "d01".."dNN" with the given newest and next sizes.
    static void AddRecords(int n, int32_t newest = 100, int32_t older = SizeNA) {
        for (int i = 1; i <= n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "d%02d", i);
            SetRecordName(i, name);
            SetSize(i, 0, newest + i);
            SetSize(i, 1, older);
            SetSize(i, 2, SizeNA);
        }
        SetRecordCount(static_cast<int16_t>(n));
        SetDate(0, DateStamp{124, 15, 3});
    }

    // A press and a release on a cell, each half a second after the last event.
    void Click(int col, int row) {
        clock_ += 500;
        keys_->PushMouse(col, row, 1, clock_);
        clock_ += 500;
        keys_->PushMouse(col, row, 0, clock_);
    }

    // The table's first record line (window line 3, screen row 10).
    static std::string FirstRecordLine() { return RowText(10, 2, 57); }

    quentar::testing::ConsoleGuard<CaptureBackend> keys_;
    uint64_t clock_ = 0;
    // What the test's LoadTable found, as the start-up hands it to the loop
    // (no file at all where a test loads none).
    LoadResult loaded_;
};

TEST_F(ConsoleLoopTest, NavigationKeysMoveTopIndexWithinTheTable) {
    const struct {
        int rows;      // terminal and screen rows
        int count;     // records in the table
        int top;       // TopIndex before the first key
        std::vector<uint16_t> keys;
        std::vector<int> tops;  // TopIndex after each key
    } cases[] = {
        {25, 30, 1, {PgDn, PgDn, PgDn, PgDn}, {13, 25, 30, 30}},
        {25, 30, 30, {PgUp, PgUp, PgUp, PgUp}, {18, 6, 1, 1}},
        {25, 30, 1, {End, Down, Up, Home, Up}, {30, 30, 29, 1, 1}},
        {25, 0, 1, {Down, End, PgDn, Up, PgUp, Home}, {1, 1, 1, 1, 1, 1}},
        // An Update may leave TopIndex past the last record.
        {25, 5, 30, {Up, PgUp, Down}, {29, 17, 5}},
        {25, 5, 30, {PgDn}, {5}},
        {43, 60, 1, {PgDn, PgDn, PgUp}, {31, 60, 30}},
        {50, 60, 1, {PgDn, PgDn, PgUp}, {38, 60, 23}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.count << " records, from " << c.top);
        std::memset(DirTable, 0, TableBytes);
        AddRecords(c.count);
        Start(c.rows);
        ASSERT_EQ(ScreenRows, c.rows);
        TopIndex = static_cast<int16_t>(c.top);
        for (size_t i = 0; i < c.keys.size(); ++i) {
            Command(c.keys[i]);
            EXPECT_EQ(TopIndex, c.tops[i]) << "after key " << i;
        }
        ConsoleCommand(QuitCmd, loaded_);
        ConsoleStop();
    }
}

TEST_F(ConsoleLoopTest, OnlyHomeEndAndThePageKeysClearTheWindowButEveryKeyRedraws) {
    Start();
    DrawTable(0);  // as the loop draws it first
    const struct {
        uint16_t key;
        bool clears;
    } cases[] = {
        {Up, false},  {Down, false}, {Left, false}, {Right, false},
        {Home, true}, {End, true},   {PgUp, true},  {PgDn, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // A mark in a line the empty table never writes, and a spoiled heading.
        SetWindow(2, 8, 57, 23);
        GotoXY(30, 10);
        CPutStr("#");
        GotoXY(2, 1);
        CPutStr("?");
        Command(c.key);
        EXPECT_EQ(CellChar(31, 17), c.clears ? ' ' : '#');
        EXPECT_EQ(RowText(8, 2, 17), " Directory      ");
        EXPECT_EQ(CellAttr(31, 17), 0x1F) << "the table window keeps white on blue";
    }
}

TEST_F(ConsoleLoopTest, RightShowsOlderSlotsOnlyWhenTheyAreDated) {
    const struct {
        int dated;  // DateStamps 0..dated-1 are set
        std::vector<uint16_t> keys;
        std::vector<int> offsets;
    } cases[] = {
        {1, {Right, Right}, {0, 0}},
        {2, {Right, Right, Left, Left}, {1, 1, 0, 0}},
        {3, {Right, Right, Right, Left, Left, Left}, {1, 2, 2, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dated);
        std::memset(DirTable, 0, TableBytes);
        AddRecords(3, 100, 50);
        for (int k = 0; k < c.dated; ++k) SetDate(k, DateStamp{124, static_cast<uint8_t>(10 + k), 4});
        Start();
        HistoryOffset = 0;
        for (size_t i = 0; i < c.keys.size(); ++i) {
            Command(c.keys[i]);
            EXPECT_EQ(HistoryOffset, c.offsets[i]) << "after key " << i;
            // The first value column names the slot it shows.
            char heading[16];
            std::snprintf(heading, sizeof heading, "(%d)", c.offsets[i] + 1);
            EXPECT_EQ(RowText(8, 15, 17), heading);
        }
        ConsoleCommand(QuitCmd, loaded_);
        ConsoleStop();
    }
}

TEST_F(ConsoleLoopTest, TheLoopReadsExtendedKeysAndEndsOnQuit) {
    AddRecords(30);
    Start();
    for (int scan : {ScanPgDn, ScanPgDn, ScanUp, ScanLeft, ScanRight, ScanDown}) keys_->PushExtended(scan);
    keys_->PushExtended(0x3B);  // F1 selects nothing
    keys_->PushKeys("xq");      // nor does a letter that begins no label
    RunLoop();
    EXPECT_EQ(TopIndex, 25);
    EXPECT_FALSE(Exists(dir_ / "DIRSIZE.DAT"));
}

TEST_F(ConsoleLoopTest, QuitAsksToSaveOnlyAfterAnUpdate) {
    const struct {
        const char* keys;
        bool asks;
        bool saves;
    } cases[] = {
        {"q", false, false},
        {"snq", false, false},  // a Sort alone changes nothing worth saving
        {"uqy", true, true},
        {"uqn", true, false},
        {"uq\r\x1b" "Y", true, true},  // Enter and Escape do not answer
    };
    fs::create_directory(dir_ / "alpha");
    fs::create_directory(dir_ / "beta");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        fs::remove(dir_ / "DIRSIZE.DAT");
        std::memset(DirTable, 0, TableBytes);
        SetSortMethod(SortByName);
        DirtyFlag = 0;
        Start();
        keys_->PushKeys(c.keys);
        RunLoop();
        EXPECT_EQ(keys_->Showed("Save Current State?"), c.asks);
        EXPECT_EQ(DirtyFlag, c.asks ? 1 : 0);
        ASSERT_EQ(Exists(dir_ / "DIRSIZE.DAT"), c.saves);
        if (c.saves) {
            EXPECT_EQ(ReadAll(dir_ / "DIRSIZE.DAT").size(), 3u * SlotBytes);
        }
        ConsoleStop();
    }
}

// The save's failure shows in the dialog for 5 s; then the console stays,
// with its table and its Update still marked changed. Quit, No ends without
// saving.
TEST_F(ConsoleLoopTest, AFailedSaveShowsItsMessageAndTheReasonInTheDialogAndTheConsoleStays) {
    const std::string old = std::string(SlotBytes, '\0');
    WriteAll(dir_ / "DIRSIZE.DAT", old);
    fs::permissions(dir_ / "DIRSIZE.DAT", fs::perms::owner_read | fs::perms::group_read);
    fs::create_directory(dir_ / "alpha");
    Start();
    loaded_ = LoadTable();
    keys_->PushKeys("uqyqn");
    const uint64_t before = keys_->slept;
    RunLoop();
    EXPECT_GE(keys_->slept - before, 5000u);
    EXPECT_EQ(ReadAll(dir_ / "DIRSIZE.DAT"), old);
    EXPECT_EQ(keys_->keyFrames.size(), 5u) << "the second Quit was asked, and its No ended the console";
    EXPECT_EQ(DirtyFlag, 1);

    // The dialog's interior, columns 26-54 of rows 11-14, white on red: the
    // message on its second line, the reason on the next.
    const CapturedFrame* shown = nullptr;
    for (const CapturedFrame& frame : keys_->frames)
        if (frame.Char(27, 12) == 'E' && frame.Attr(27, 12) == 0x4F) shown = &frame;
    ASSERT_NE(shown, nullptr) << "no frame showed the message";
    const std::string lines[] = {"", " ERROR - Cannot save file!", " the file is read-only", ""};
    for (int row = 11; row <= 14; ++row) {
        const std::string want = lines[row - 11] + std::string(29 - lines[row - 11].size(), ' ');
        for (int col = 26; col <= 54; ++col) {
            EXPECT_EQ(shown->Char(col, row), static_cast<uint8_t>(want[col - 26])) << col << "," << row;
            EXPECT_EQ(shown->Attr(col, row), 0x4F) << col << "," << row;
        }
    }
    EXPECT_EQ(shown->Attr(25, 12), 0x1E) << "the dialog's frame stays";
}

// After a failed save the user makes the file writable and quits again:
// the Update the console made is what the file then holds.
TEST_F(ConsoleLoopTest, QuitAgainAfterAFailedSaveSavesTheUpdate) {
    WriteAll(dir_ / "DIRSIZE.DAT", std::string(SlotBytes, '\0'));
    fs::permissions(dir_ / "DIRSIZE.DAT", fs::perms::owner_read);
    fs::create_directory(dir_ / "alpha");
    Start();
    loaded_ = LoadTable();
    Command(UpdateCmd);
    const std::string table = FirstRecordLine();
    ASSERT_NE(table.find("alpha"), std::string::npos);
    keys_->PushKeys("y");
    Command(QuitCmd);  // the console stays, its three windows open and the pointer shown
    EXPECT_EQ(DirtyFlag, 1);
    EXPECT_EQ(FirstRecordLine(), table) << "the dialog closed over the table";
    EXPECT_EQ(ReadAll(dir_ / "DIRSIZE.DAT").size(), SlotBytes);

    fs::permissions(dir_ / "DIRSIZE.DAT", fs::perms::owner_read | fs::perms::owner_write);
    keys_->PushKeys("y");
    EXPECT_FALSE(ConsoleCommand(QuitCmd, loaded_));
    EXPECT_EQ(WindowStackDepth(), 0);
    const std::string saved = ReadAll(dir_ / "DIRSIZE.DAT");
    ASSERT_EQ(saved.size(), 2u * SlotBytes);
    EXPECT_STREQ(saved.c_str() + SlotBytes, "alpha");
}

// A batch run saved while the console was open: Quit's Yes keeps both. The
// console measured on 09-29; the file now holds 10-01 and 09-30 from the
// batch runs and the 09-20 that both started from.
// A file that another writer left meanwhile with dates after today (a
// wrong clock) is not merged at Quit: the file holds the console's table,
// its own Update included, and the box says so. Without that, three dates
// in 2100 would push every true column out.
TEST_F(ConsoleLoopTest, QuitDoesNotMergeAFileDatedAfterTodayAndSaysSo) {
    const CalendarDate today{2025, 9, 29, 1};
    SetTodayOverride(&today);
    fs::create_directory(dir_ / "alpha");
    loaded_ = LoadTable();
    Start();
    Command(UpdateCmd);
    const std::vector<uint8_t> console(DirTable, DirTable + TableBytes);
    std::memset(DirTable, 0, TableBytes);
    SetSortMethod(SortByName);
    for (int k = 0; k < 3; ++k) SetDate(k, DateStamp{200, static_cast<uint8_t>(3 - k), 1});
    quentar::testing::AddRecord("ONLY", 1, 1, 1);
    WriteAll(dir_ / "DIRSIZE.DAT", std::string(reinterpret_cast<const char*>(DirTable), 2 * SlotBytes));
    std::memcpy(DirTable, console.data(), TableBytes);

    keys_->PushKeys("qy ");  // the blank dismisses the box
    RunLoop();
    SetTodayOverride(nullptr);
    EXPECT_TRUE(keys_->Showed("DIRSIZE.DAT, dated after today, was not merged:"));
    EXPECT_TRUE(keys_->Showed("its newest date is 01-03-2100."));
    EXPECT_TRUE(keys_->Showed("The file now holds this run's table alone."));
    EXPECT_EQ(ReadAll(dir_ / "DIRSIZE.DAT"),
              std::string(reinterpret_cast<const char*>(console.data()), 2 * SlotBytes));
}

TEST_F(ConsoleLoopTest, QuitMergesWhatAnotherRunSavedMeanwhile) {
    const CalendarDate consoleDay{2025, 9, 29, 1};
    SetTodayOverride(&consoleDay);
    fs::create_directory(dir_ / "alpha");
    std::memset(DirTable, 0, TableBytes);
    SetSortMethod(SortByName);
    SetDate(0, DateStamp{125, 20, 9});
    quentar::testing::AddRecord("alpha", 3);
    quentar::testing::AddRecord("gone", 7);
    const std::string loaded(reinterpret_cast<const char*>(DirTable), 3 * SlotBytes);
    WriteAll(dir_ / "DIRSIZE.DAT", loaded);
    std::memset(DirTable, 0, TableBytes);
    loaded_ = LoadTable();
    Start();
    Command(UpdateCmd);

    // The batch runs' file: alpha and a new directory, but "gone" is gone.
    std::vector<uint8_t> console(DirTable, DirTable + TableBytes);
    std::memset(DirTable, 0, TableBytes);
    SetSortMethod(SortByName);
    SetDate(0, DateStamp{125, 1, 10});
    SetDate(1, DateStamp{125, 30, 9});
    SetDate(2, DateStamp{125, 20, 9});
    quentar::testing::AddRecord("alpha", 40, 30, 3);
    quentar::testing::AddRecord("beta", 8, SizeNA, SizeNA);
    WriteAll(dir_ / "DIRSIZE.DAT", std::string(reinterpret_cast<const char*>(DirTable), 3 * SlotBytes));
    std::memcpy(DirTable, console.data(), TableBytes);

    // The console is quit a day after the last batch run.
    const CalendarDate quitDay{2025, 10, 2, 4};
    SetTodayOverride(&quitDay);
    keys_->PushKeys("qy");
    RunLoop();
    SetTodayOverride(nullptr);
    std::memset(DirTable, 0, TableBytes);
    ASSERT_TRUE(LoadTable().problem.empty());
    const DateStamp want[] = {{125, 1, 10}, {125, 30, 9}, {125, 29, 9}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(GetDate(k).year, want[k].year) << k;
        EXPECT_EQ(GetDate(k).month, want[k].month) << k;
        EXPECT_EQ(GetDate(k).day, want[k].day) << k;
    }
    // "gone" had only the 09-20 measurement, which no longer fits.
    ASSERT_EQ(RecordCount(), 2);
    EXPECT_STREQ(RecordName(1), "alpha");
    EXPECT_EQ(GetSize(1, 0), 40);
    EXPECT_EQ(GetSize(1, 1), 30);
    EXPECT_GE(GetSize(1, 2), 0) << "the console's own measurement";
    EXPECT_STREQ(RecordName(2), "beta");
    EXPECT_EQ(GetSize(2, 0), 8);
    EXPECT_EQ(GetSize(2, 2), SizeNA);
}

TEST_F(ConsoleLoopTest, TwoWayDialogAnswersOnlyToItsButtons) {
    const struct {
        std::vector<int> keys;  // 0x100 + scan code: an extended key
        uint16_t answer;
    } cases[] = {
        {{'p'}, 1},
        {{'P'}, 1},
        {{'f'}, 2},
        {{'F'}, 2},
        {{'\r', 0x1B, 'x', 'p'}, 1},  // Enter, Escape and other letters do nothing
        {{'\r', 0x1B, 'x', 'f'}, 2},
        {{0x100 + ScanUp, 0x100 + ScanPgDn, 0x100 + ScanEnd, 'f'}, 2},  // nor do the navigation keys
        {{'s', 'q', 'u', 'd', 'h', 'p'}, 1},  // the menu is not in the chain
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Start();
        for (int key : c.keys) key >= 0x100 ? keys_->PushExtended(key - 0x100) : keys_->PushKey(key);
        TheMouse.Hide();
        EXPECT_EQ(AskTwoWay("\n  Print to Printer or File?", "Printer", "File"), c.answer);
        EXPECT_EQ(WindowStackDepth(), ConsoleWindowRecords + 4) << "the window stays open";
        EXPECT_EQ(RowText(12, 26, 52), "  Print to Printer or File?");
        EXPECT_EQ(CellChar(25, 10), 0xC9);
        EXPECT_EQ(CellAttr(25, 10), 0x1E);
        Finish();
    }
}

TEST_F(ConsoleLoopTest, TwoWayDialogAnswersToAClickOnAButton) {
    Start();
    TheMouse.Hide();
    Click(60, 14);  // beside the buttons: nothing
    Click(52, 14);  // the right edge of the second face
    EXPECT_EQ(AskTwoWay("\n      Save Current State?", "Yes", "No"), 2);
    CloseWindow();
}

TEST_F(ConsoleLoopTest, SortOffersTheThreeMethodsAndRedrawsFromTheNewestSlot) {
    const struct {
        const char* key;
        uint8_t method;
        const char* first;  // name on the first record line afterwards
    } cases[] = {
        {"s", SortBySize, "big"},
        {"N", SortByName, "aaa"},
        {"c", SortByChange, "grower"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::memset(DirTable, 0, TableBytes);
        SetSortMethod(SortByName);
        const struct {
            const char* name;
            int32_t now, before;
        } records[] = {{"aaa", 10, 10}, {"big", 900, 899}, {"grower", 500, 100}};
        for (int i = 1; i <= 3; ++i) {
            SetRecordName(i, records[i - 1].name);
            SetSize(i, 0, records[i - 1].now);
            SetSize(i, 1, records[i - 1].before);
            SetSize(i, 2, SizeNA);
        }
        SetRecordCount(3);
        SetDate(0, DateStamp{124, 2, 5});
        SetDate(1, DateStamp{124, 1, 5});
        Start();
        Command(Right);
        ASSERT_EQ(HistoryOffset, 1);
        keys_->PushKeys(c.key);
        Command(SortCmd);
        EXPECT_TRUE(keys_->Showed("now by Name"));
        EXPECT_EQ(GetSortMethod(), c.method);
        EXPECT_EQ(HistoryOffset, 0);
        EXPECT_EQ(RowText(8, 15, 17), "(1)");
        char expected[16];
        std::snprintf(expected, sizeof expected, " %-12s", c.first);
        EXPECT_EQ(FirstRecordLine().substr(0, 13), expected);
        EXPECT_EQ(DirtyFlag, 0);
        ConsoleCommand(QuitCmd, loaded_);
        ConsoleStop();
    }
}

TEST_F(ConsoleLoopTest, PrintToFileAsksForTheName) {
    const struct {
        const char* typed;  // after P (Print) and F (File)
        const char* file;   // the one file that the report goes to, or none
    } cases[] = {
        {"report.txt\r", "report.txt"},
        {"repx\bort2.txt\r", "report2.txt"},
        {"\b\bshort\r", "short"},
        {"a-name-much-longer-than-the-field-is-wide.txt\r", "a-name-much-longer-than-the-field-is-wide.txt"},
        {"abandoned\x1b", ""},
        {"\r", ""},  // an empty name cancels
        // The name keeps every character typed, UTF-8 included, and
        // Backspace takes a whole character back.
        {"r\xc3\xa9port.txt\r", "r\xc3\xa9port.txt"},
        {"\xe2\x82\xac\xe6\x97\xa5.txt\r", "\xe2\x82\xac\xe6\x97\xa5.txt"},
        {"ab\xc3\xa9\xe6\x97\xa5\b\b.txt\r", "ab.txt"},
        // An unknown key, Alt with a letter and a key with Ctrl leave the
        // name as it was; none of them cancels the dialog.
        {"a\x1b[99~\x1bh\x1b[1;5Ab\r", "ab"},
    };
    AddRecords(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        for (const auto& entry : fs::directory_iterator(dir_.Path())) fs::remove(entry.path());
        Start();
        keys_->PushKeys("pf");
        keys_->PushText(c.typed);
        keys_->PushKeys("q");
        RunLoop();
        EXPECT_TRUE(keys_->Showed("Write the report to file:"));
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(dir_.Path())) files.push_back(entry.path().filename());
        if (*c.file) {
            EXPECT_EQ(files, std::vector<std::string>{c.file});
            EXPECT_EQ(ReadAll(dir_ / c.file).rfind("Directory   ", 0), 0u) << ReadAll(dir_ / c.file);
            EXPECT_EQ(ReadAll(dir_ / c.file).find('\r'), std::string::npos) << "Unix line ends";
        } else {
            EXPECT_TRUE(files.empty());
        }
        ConsoleStop();
    }
}

// The field shows each character in code page 437 where it has one, and
// '?' for one it lacks.
TEST_F(ConsoleLoopTest, TheFileNameFieldShowsWhatWasTyped) {
    Start();
    keys_->PushKeys("f");
    keys_->PushText("r\xc3\xa9p\xe2\x82\xac\xe6\x97\xa5\x1b");
    Command(PrintCmd);
    EXPECT_TRUE(keys_->Showed("r\x82p??"));
}

// A report file that is a terminal (any terminal device, /dev/tty and
// /dev/stdout among them), or the file the console's own standard error
// goes to, is refused with the reason in the error box: nothing is written
// into it behind the renderer's back.
TEST_F(ConsoleLoopTest, TheReportNeverGoesToATerminalOrTheConsolesOwnStreams) {
    const quentar::testing::PseudoTerminal pty;
    ASSERT_GE(pty.Master(), 0);
    const int master = pty.Master();
    const std::string& terminal = pty.Device();
    const std::string log = dir_ / "err.log";
    WriteAll(log, "earlier\n");
    const int savedErr = dup(STDERR_FILENO);
    const int logFd = open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(logFd, 0);
    dup2(logFd, STDERR_FILENO);
    close(logFd);
    const struct {
        std::string name;
        const char* reason;
    } cases[] = {
        {terminal, "it is a terminal"},
        {"err.log", "it is the console's own standard error"},
        {log, "it is the console's own standard error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Finish();
        Start();
        keys_->PushKeys("f" + c.name + "\r");
        keys_->PushKeys(" ");  // dismisses the error box
        Command(PrintCmd);
        EXPECT_TRUE(keys_->Showed(c.reason));
    }
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    EXPECT_EQ(ReadAll(log), "earlier\n");
    char byte;
    const int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    EXPECT_LT(read(master, &byte, 1), 1) << "the report reached the terminal";
}

TEST_F(ConsoleLoopTest, AReportFileThatCannotBeWrittenIsReportedWithTheReason) {
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"no-such-dir/r.txt", std::strerror(ENOENT)},
        {"DIRSIZE.DAT", "it is the data file DIRSIZE.DAT"},
    };
    const std::string data(SlotBytes, '\0');
    WriteAll(dir_ / "DIRSIZE.DAT", data);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Finish();
        Start();
        keys_->PushKeys(std::string("f") + c.name + "\r");
        keys_->PushKeys(" ");  // dismisses the error box
        Command(PrintCmd);
        EXPECT_TRUE(keys_->Showed(std::string("Cannot write the report to ") + c.name + ":"));
        EXPECT_TRUE(keys_->Showed(c.reason));
    }
    EXPECT_EQ(ReadAll(dir_ / "DIRSIZE.DAT"), data);
}

// A name longer than the box is wide is shown by its end, so that the
// reason keeps its own line below it; and the key that dismisses the box is
// taken whole, so PgDn (whose scan code reads as Q) does not quit after it.
TEST_F(ConsoleLoopTest, AFailedReportFileShowsTheReasonBelowALongNameAndItsBoxTakesTheWholeKey) {
    const std::string name = "no-such-dir/" + std::string(300, 'a') + "-end.txt";
    Start();
    keys_->PushKeys("f" + name + "\r");
    keys_->PushExtended(ScanPgDn);
    Command(PrintCmd);
    ASSERT_FALSE(keys_->keyFrames.empty());
    const CapturedFrame& box = keys_->keyFrames.back();
    std::string line1, line2;
    for (int col = 11; col <= 70; ++col) line1 += static_cast<char>(box.Char(col, 11));
    for (int col = 11; col <= 70; ++col) line2 += static_cast<char>(box.Char(col, 12));
    EXPECT_EQ(line1, " Cannot write the report to ..." + std::string(19, 'a') + "-end.txt: ");
    EXPECT_EQ(line2.substr(0, 1 + std::strlen(std::strerror(ENOENT))), std::string(" ") + std::strerror(ENOENT));
    EXPECT_FALSE(KbHit()) << "a part of the dismissing key is left for the menu";
}

// A link that another user could have aimed the report with is refused,
// and the box says which link and why.
TEST_F(ConsoleLoopTest, AReportFileThroughALinkOthersCouldChangeIsRefusedWithTheReason) {
    fs::create_directory(dir_ / "shared");
    fs::permissions(dir_ / "shared", fs::perms::all);
    fs::create_directory_symlink("..", dir_ / "shared/up");
    Start();
    keys_->PushKeys("fshared/up/r.txt\r ");
    Command(PrintCmd);
    EXPECT_TRUE(keys_->Showed("Cannot write the report to shared/up/r.txt:"));
    EXPECT_TRUE(keys_->Showed("shared/up is a symbolic link in a directory that"));
    EXPECT_FALSE(Exists(dir_ / "r.txt"));
}

TEST_F(ConsoleLoopTest, PrinterAsksWhetherItIsReadyAndReportsARefusedJob) {
    // A spooler that does not exist refuses every job.
    setenv("CUPS_SERVER", (dir_ / "no-such-cups.sock").c_str(), 1);
    Start();
    keys_->PushKeys("pn");
    Command(PrintCmd);
    EXPECT_TRUE(keys_->Showed("Is the printer ready?"));
    EXPECT_FALSE(keys_->Showed("Printing..."));

    keys_->frames.clear();
    keys_->PushKeys("py ");
    Command(PrintCmd);
    EXPECT_TRUE(keys_->Showed("Printing..."));
    EXPECT_TRUE(keys_->Showed("Cannot print the report:"));
    unsetenv("CUPS_SERVER");
}

TEST_F(ConsoleLoopTest, DisplaySwitchesHeightAndBackWithTopIndexKept) {
    const struct {
        int terminalRows;
        int other;  // height after one Display
    } cases[] = {{50, 25}, {43, 25}, {25, 25}};
    AddRecords(60);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.terminalRows);
        Start(c.terminalRows);
        ASSERT_EQ(ScreenRows, c.terminalRows);
        Command(PgDn);
        const int16_t top = TopIndex;
        for (int height : {c.other, c.terminalRows}) {
            Command(DisplayCmd);
            EXPECT_EQ(ScreenRows, height);
            EXPECT_EQ(ScreenHeight(), height);
            EXPECT_EQ(TopIndex, top);
            EXPECT_NE(RowText(height).find("Current Dir:"), std::string::npos) << "status line";
            EXPECT_EQ(FirstRecordLine().substr(0, 4), " d" + std::to_string(top));
        }
        ConsoleCommand(QuitCmd, loaded_);
        ConsoleStop();
    }
}

// Shrunk below 80 x 25, the terminal shows the size notice; keys and
// clicks made meanwhile act on nothing (not Display, not Update, not Quit),
// and the screen is the same once the terminal is large again.
TEST_F(ConsoleLoopTest, KeysAndClicksUnderTheSizeNoticeChangeNothing) {
    AddRecords(3);
    Start(50);
    ASSERT_EQ(ScreenRows, 50);
    DrawTable(0);
    const std::vector<uint8_t> before(ScreenCells(), ScreenCells() + 49 * 160);  // the status row moves with the disk
    keys_->PushResize(79, 30, clock_ += 100);
    keys_->PushKeys("duq", clock_ += 100);
    Click(70, 44);  // Quit's face in the 50-row layout
    keys_->PushExtended(ScanDown, clock_ += 100);
    keys_->PushResize(80, 50, clock_ += 100);
    keys_->PushKey('q', clock_ += 100);
    const uint64_t quit = clock_;
    ASSERT_EQ(WaitForCommand(MenuChain), QuitCmd);
    EXPECT_GE(NowMs(), quit);
    EXPECT_EQ(ScreenRows, 50);
    EXPECT_EQ(TopIndex, 1);
    EXPECT_EQ(DirtyFlag, 0);
    EXPECT_EQ(std::vector<uint8_t>(ScreenCells(), ScreenCells() + 49 * 160), before);
}

// Shrunk below its 43- or 50-row mode but still 80 x 25 or more, the
// console goes to the 25-row mode as Display would, before a key made
// meanwhile is read, and that key then acts on the 25-row screen; Display
// on the short terminal stays at 25 rows, and goes back to the tall mode
// once the terminal is tall again.
TEST_F(ConsoleLoopTest, ShrunkBelowItsModeTheConsoleGoesToTwentyFiveRows) {
    for (int tall : {50, 43}) {
        SCOPED_TRACE(tall);
        AddRecords(40);
        TopIndex = 1;
        Start(tall);
        ASSERT_EQ(ScreenRows, tall);
        // A second apart: each command's animations are over before the next.
        clock_ = 0;
        keys_->PushResize(80, 30, clock_ += 1000);
        keys_->PushExtended(ScanPgDn, clock_ += 1000);
        keys_->PushKeys("d", clock_ += 1000);
        keys_->PushResize(80, tall, clock_ += 1000);
        keys_->PushKeys("d", clock_ += 1000);
        keys_->PushKeys("q", clock_ += 1000);
        ConsoleLoop(loaded_);
        // The heights the terminal was shown, one after the other.
        std::vector<int> heights;
        for (const CapturedFrame& frame : keys_->frames)
            if (heights.empty() || heights.back() != frame.rows) heights.push_back(frame.rows);
        EXPECT_EQ(heights, (std::vector<int>{tall, 25, tall}));
        EXPECT_EQ(TopIndex, 13) << "PgDn moved by the 25-row page";
        EXPECT_EQ(WindowStackDepth(), 0);
        Finish();
    }
}

TEST_F(ConsoleLoopTest, UpdateMarksTheTableChangedAndRedrawsFromTheNewestSlot) {
    AddRecords(3, 100, 50);
    SetDate(1, DateStamp{124, 1, 3});
    fs::create_directory(dir_ / "alpha");
    fs::create_directory(dir_ / "beta");
    Start();
    Command(Right);
    ASSERT_EQ(HistoryOffset, 1);
    SetWindow(2, 8, 57, 23);
    GotoXY(30, 10);
    CPutStr("#");
    Command(UpdateCmd);
    EXPECT_EQ(DirtyFlag, 1);
    EXPECT_EQ(HistoryOffset, 0);
    EXPECT_EQ(CellChar(31, 17), ' ') << "the table window is cleared first";
    EXPECT_EQ(RecordCount(), 5);
    EXPECT_NE(RowText(25).find("Subdir Total:"), std::string::npos);
}

bool FailTheListing(const char* dir) { return std::strcmp(dir, ".") == 0; }

// An Update that cannot list the directory says why in its box; the table
// is then the one from before. It is marked changed all the same, as every
// Update from the console is, so Quit asks (and a save changes nothing).
TEST_F(ConsoleLoopTest, AFailedUpdateLeavesTheTableAsItWasAndMarksItChanged) {
    AddRecords(3, 100, 50);
    SetDate(0, DateStamp{126, 21, 12});
    SetDate(1, DateStamp{126, 20, 12});
    fs::create_directory(dir_ / "alpha");
    for (const int dirty : {0, 1}) {
        SCOPED_TRACE(dirty);
        DirtyFlag = static_cast<uint16_t>(dirty);
        const std::vector<uint8_t> before(DirTable, DirTable + TableBytes);
        Start();
        keys_->PushKey(13);  // dismisses the box
        MeasureAllocationFault = FailTheListing;
        Command(UpdateCmd);
        MeasureAllocationFault = nullptr;
        EXPECT_EQ(keys_->keyFrames.size(), 1u) << "the box said why";
        EXPECT_EQ(std::vector<uint8_t>(DirTable, DirTable + TableBytes), before);
        EXPECT_EQ(DirtyFlag, 1);
        Finish();
    }
}

// A 0-byte data file loads as a table with sort method 0, and the Update's
// sort prints "Memory corruption error detected!" for every comparison.
// It lands where the PC put it: at the cursor after the progress bar
// (screen column 43, row 13), running on past the window as the teletype
// does, the next one on row 14; the banner above stays where it was. The
// table window's redraw covers the rest. The cells are read after the
// console has given standard output back.
TEST_F(ConsoleLoopTest, TheCorruptSortMessageGoesIntoTheScreenAtTheCursor) {
    WriteAll(dir_ / "DIRSIZE.DAT", std::string(SlotBytes, '\0'));  // an empty table of sort method 0
    for (const char* name : {"aa", "bb", "cc"}) fs::create_directory(dir_ / name);
    quentar::testing::ClearTable();  // as the entry point allocates it
    Start(25, true);
    loaded_ = LoadTable();
    const uint8_t method = GetSortMethod();
    const std::string banner = RowText(1) + RowText(2);
    const bool goesOn = ConsoleCommand(UpdateCmd, loaded_);
    const std::string row13 = RowText(13), row14 = RowText(14), top = RowText(1) + RowText(2);
    const uint8_t rightFrame = CellChar(58, 13);
    Finish();
    EXPECT_EQ(method, 0);
    EXPECT_TRUE(goesOn);
    EXPECT_EQ(row13.substr(57, 21), "on error detected!   ");
    EXPECT_EQ(rightFrame, 'o') << "the message runs on over the table window's right frame";
    EXPECT_EQ(row14.substr(0, 2), "M ") << "over the table window's frame";
    EXPECT_EQ(top, banner);
}

// More subdirectories than the table holds: after the Update the error box
// says how many were left out, over the table already redrawn.
TEST_F(ConsoleLoopTest, AnUpdateOfTooManySubdirectoriesSaysHowManyWereLeftOut) {
    for (int i = 0; i < 300; ++i) fs::create_directory(dir_ / std::string("d").append(std::to_string(1000 + i)));
    Start();
    keys_->PushKey(13);  // dismisses the box
    Command(UpdateCmd);
    ASSERT_EQ(RecordCount(), MaxRecords);
    ASSERT_EQ(keys_->keyFrames.size(), 1u);
    const CapturedFrame& box = keys_->keyFrames[0];
    std::string screen;
    for (int row = 1; row <= box.rows; ++row) {
        for (int col = 1; col <= 80; ++col) screen += static_cast<char>(box.Char(col, row));
        screen += '\n';
    }
    EXPECT_NE(screen.find("45 subdirectories did not fit in the table (it holds 255)."), std::string::npos) << screen;
    std::string behind;
    for (int col = 2; col <= 6; ++col) behind += static_cast<char>(box.Char(col, 22));
    EXPECT_EQ(behind.substr(0, 2), " d") << "the new table behind the box";
    EXPECT_NE(screen.find("Subdir Total:"), std::string::npos);
}

// Directories that could not be read for lack of permission: after the
// Update a box says how many and where the first was, over the new table;
// the Update itself stands. A path too long for the box is shortened from
// its start so that what is left stands whole on one line of the box.
TEST_F(ConsoleLoopTest, AnUpdateThatCouldNotReadSomeDirectoriesSaysSo) {
    const std::string longPath = "alpha/" + std::string(70, 'x') + "/locked";
    const struct {
        std::string locked;
        std::string shown;  // on one line of the box
    } cases[] = {
        {"alpha/locked", "the first: alpha/locked"},
        {longPath, "..." + longPath.substr(longPath.size() - (ErrorBoxColumns - 4))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locked);
        fs::create_directories(dir_ / (c.locked + "/deep"));
        fs::create_directories(dir_ / "beta");
        ASSERT_EQ(chmod((dir_ / c.locked).c_str(), 0), 0);
        std::string screen;
        {
            const quentar::testing::PermissionsBind bind;
            if (!bind.Holds()) {
                chmod((dir_ / c.locked).c_str(), 0755);
                GTEST_SKIP() << "cannot make permissions bind here";
            }
            Start();
            keys_->PushKey(13);  // dismisses the box
            Command(UpdateCmd);
            ASSERT_EQ(keys_->keyFrames.size(), 1u);
            const CapturedFrame& box = keys_->keyFrames[0];
            for (int row = 1; row <= box.rows; ++row) {
                for (int col = 1; col <= 80; ++col) screen += static_cast<char>(box.Char(col, row));
                screen += '\n';
            }
            Finish();
        }
        chmod((dir_ / c.locked).c_str(), 0755);
        EXPECT_NE(screen.find("1 directory could not be read (no permission) and"), std::string::npos) << screen;
        EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
        EXPECT_NE(screen.find("Subdir Total:"), std::string::npos);
        EXPECT_EQ(RecordCount(), 2);
        EXPECT_EQ(DirtyFlag, 1);
        fs::remove_all(dir_ / "alpha");
        fs::remove_all(dir_ / "beta");
    }
}

TEST_F(ConsoleLoopTest, AfterAnUpdateThatDropsRecordsHomeBringsTheListBack) {
    // Five records still hold a measurement after the Update; the other 25
    // lose their last one and are dropped.
    AddRecords(30, 100, SizeNA);
    for (int i = 1; i <= 30; ++i) {
        SetSize(i, 0, i <= 5 ? 10 : SizeNA);
        SetSize(i, 2, i <= 5 ? SizeNA : 512);
    }
    Start();
    Command(End);
    Command(UpdateCmd);
    ASSERT_EQ(RecordCount(), 5);
    EXPECT_EQ(TopIndex, 30);
    EXPECT_EQ(FirstRecordLine(), std::string(54, ' ') + "  ") << "no record lines";
    Command(Up);
    EXPECT_EQ(TopIndex, 29);
    EXPECT_EQ(FirstRecordLine().find("d0"), std::string::npos);
    Command(Home);
    EXPECT_EQ(TopIndex, 1);
    EXPECT_EQ(FirstRecordLine().substr(0, 4), " d01");
}

TEST_F(ConsoleLoopTest, HelpLeavesTheScreenAsItWas) {
    AddRecords(4);
    Start();
    DrawTable(0);
    const std::vector<uint8_t> before(ScreenCells(), ScreenCells() + 25 * ScreenCols * 2);
    keys_->PushKeys("ne");  // the second page, then Exit Help
    Command(HelpCmd);
    EXPECT_TRUE(keys_->Showed(" Help "));
    EXPECT_EQ(std::vector<uint8_t>(ScreenCells(), ScreenCells() + before.size()), before);
}

TEST_F(ConsoleLoopTest, MenuAndDialogButtonsAnswerToClicks) {
    AddRecords(3);
    Start();
    // Sort (64..74, row 9), then "Change" in the dialog (47..54, row 14).
    Click(64, 9);
    Click(54, 14);
    // Quit (row 21).
    Click(74, 21);
    RunLoop();
    EXPECT_EQ(GetSortMethod(), SortByChange);
}

}  // namespace

// The lock a batch run holds: a write lock of the data file's lock file in
// `dir`, on the descriptor returned (-1 when it cannot be taken).
static int HoldLock(const quentar::testing::ScratchDir& dir) {
    const int holder = open((dir / "DIRSIZE.DAT.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0200);
    if (holder >= 0 && !quentar::testing::WriteLock(holder)) {
        close(holder);
        return -1;
    }
    return holder;
}

// A batch run holds the directory's lock when Quit's Yes comes: the save
// says that it waits, and saves once the lock is given up.
TEST_F(ConsoleLoopTest, QuitWaitsForTheLockOfARunningBatchUpdate) {
    fs::create_directory(dir_ / "alpha");
    const int holder = HoldLock(dir_);
    ASSERT_GE(holder, 0);
    Start();
    Command(UpdateCmd);
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(holder);
    });
    keys_->PushKeys("qy");
    RunLoop();
    release.join();
    EXPECT_TRUE(keys_->Showed("Waiting for another run..."));
    EXPECT_EQ(ReadAll(dir_ / "DIRSIZE.DAT").size(), 2u * SlotBytes);
}

// Esc while the save waits for another run's lock gives the save up: the
// console stays, with its table and its Update, and nothing is written;
// once the other run is done, Quit's Yes saves.
TEST_F(ConsoleLoopTest, EscGivesUpTheWaitForTheLockAndKeepsTheUpdate) {
    fs::create_directory(dir_ / "alpha");
    const int holder = HoldLock(dir_);
    ASSERT_GE(holder, 0);
    Start();
    Command(UpdateCmd);
    keys_->PushKeys("y\x1b");
    Command(QuitCmd);
    EXPECT_TRUE(keys_->Showed("Waiting for another run..."));
    EXPECT_FALSE(fs::exists(dir_ / "DIRSIZE.DAT"));
    EXPECT_EQ(DirtyFlag, 1);
    EXPECT_STREQ(RecordName(1), "alpha");
    close(holder);
    keys_->PushKeys("qy");
    RunLoop();
    EXPECT_EQ(ReadAll(dir_ / "DIRSIZE.DAT").size(), 2u * SlotBytes);
}

// The other run still holds the lock when the whole wait is over (shortened
// here to a second): Quit's Yes is a failed save, shown in the dialog with
// the reason; the file stays as it was, and the console stays with its
// Update, still marked changed.
TEST_F(ConsoleLoopTest, ALockStillHeldAfterTheWholeWaitIsAFailedSave) {
    fs::create_directory(dir_ / "alpha");
    std::string old(SlotBytes, '\0');
    old[10] = SortByName;
    WriteAll(dir_ / "DIRSIZE.DAT", old);
    loaded_ = LoadTable();
    const int holder = HoldLock(dir_);
    ASSERT_GE(holder, 0);
    SaveLockWaitSeconds = 1;
    Start();
    Command(UpdateCmd);
    keys_->PushKeys("y");
    Command(QuitCmd);
    SaveLockWaitSeconds = DataFileLockSeconds;
    close(holder);
    EXPECT_TRUE(keys_->Showed("Waiting for another run..."));
    EXPECT_TRUE(keys_->Showed(" ERROR - Cannot save file!"));
    EXPECT_TRUE(keys_->Showed(" another run holds the lock"));
    EXPECT_TRUE(keys_->Showed(" on this directory"));
    EXPECT_EQ(ReadAll(dir_ / "DIRSIZE.DAT"), old);
    EXPECT_EQ(DirtyFlag, 1);
    EXPECT_STREQ(RecordName(1), "alpha");
}
