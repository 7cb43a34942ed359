// The status line: the row text from its three figures, the figures from a
// real directory and the table, and the row as it lands in the last screen
// row of the headless console.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/system.h"
#include "view/statusline.h"
#include "support/console_guard.h"
#include "support/run.h"
#include "support/table_fixture.h"
#include "table/dirtable.h"
#include "tui/console.h"
#include "tui/headless.h"
#include "view/banner.h"

using namespace quentar;

namespace {

StatusFigures Figures(uint64_t currentBytes, bool freeKnown, uint64_t freeBytes, bool subdirKnown,
                      int64_t subdirK) {
    StatusFigures f;
    f.currentDirBytes = currentBytes;
    f.freeKnown = freeKnown;
    f.freeBytes = freeBytes;
    f.subdirKnown = subdirKnown;
    f.subdirK = subdirK;
    return f;
}

// Texts at 1-based columns over 80 blanks.
std::string Row(std::initializer_list<std::pair<int, const char*>> texts) {
    std::string row(80, ' ');
    for (const auto& [column, text] : texts) row.replace(static_cast<size_t>(column - 1), std::strlen(text), text);
    return row;
}

TEST(StatusRow, TextsAtTheirColumns) {
    const struct {
        const char* what;
        StatusFigures figures;
        std::string row;
    } cases[] = {
        {"all zero", Figures(0, true, 0, true, 0),
         Row({{1, "  Current Dir: 0 K"}, {31, "  Space Free: 0 K"}, {61, "Subdir Total: 0 K"}})},
        {"empty table, unknown drive", Figures(1024, false, 0, false, 0),
         Row({{1, "  Current Dir: 1 K"}, {31, "  Space Free: UNKNOWN"}, {55, "  Subdir Total: UNKNOWN"}})},
        {"remainders dropped", Figures(2047, true, 1023, true, 12345),
         Row({{1, "  Current Dir: 1 K"}, {31, "  Space Free: 0 K"}, {57, "Subdir Total: 12345 K"}})},
        {"beyond 32 bits, in full", Figures(5ull << 40, true, 9ull << 50, true, 255ll * INT32_MAX),
         Row({{1, "  Current Dir: 5368709120 K"},
              {31, "  Space Free: 9895604649984 K"},
              {50, "Subdir Total: 547608329985 K"}})},
        {"negative total from damaged sizes", Figures(0, true, 0, true, -7),
         Row({{1, "  Current Dir: 0 K"}, {31, "  Space Free: 0 K"}, {60, "Subdir Total: -7 K"}})},
    };
    for (const auto& c : cases) {
        const std::string row = StatusRowText(c.figures);
        EXPECT_EQ(row.size(), 80u) << c.what;
        EXPECT_EQ(row, c.row) << c.what;
    }
}

TEST(StatusRow, LaterTextsOverwriteEarlierOnesWhenTheyMeet) {
    // A 30-column current-dir text loses its end to the free-space text.
    const std::string row = StatusRowText(Figures(123456789012345678ull, true, 0, true, 0));
    EXPECT_EQ(row.substr(0, 30), "  Current Dir: 120563270519868");
    EXPECT_EQ(row.substr(30, 17), "  Space Free: 0 K");
}

// A scratch directory as the current directory, and a zeroed table.
class StatusFiguresTest : public quentar::testing::TableFixture {
protected:
    void MakeFile(const std::string& name, size_t bytes) {
        quentar::testing::WriteAll(dir_ / name, std::string(bytes, 'a'));
    }
    static void SetSlotZero(std::initializer_list<int32_t> sizes) {
        int i = 0;
        for (int32_t size : sizes) {
            ++i;
            SetRecordName(i, "D");
            SetSize(i, 0, size);
            SetSize(i, 1, 99999);  // older slots never count
        }
        SetRecordCount(static_cast<int16_t>(i));
    }
};

TEST_F(StatusFiguresTest, CurrentDirCountsOwnFilesOnly) {
    EXPECT_EQ(GatherStatusFigures().currentDirBytes, 0u);
    MakeFile("A", 1023);
    EXPECT_EQ(StatusRowText(GatherStatusFigures()).substr(0, 18), "  Current Dir: 0 K");
    MakeFile(".hidden", 1);
    EXPECT_EQ(StatusRowText(GatherStatusFigures()).substr(0, 18), "  Current Dir: 1 K");
    MakeFile("READONLY", 1000);
    chmod((dir_ / "READONLY").c_str(), 0444);
    ASSERT_EQ(mkdir((dir_ / "SUB").c_str(), 0755), 0);
    quentar::testing::WriteAll(dir_ / "SUB/INSIDE", std::string(50000, 'b'));
    ASSERT_EQ(symlink("SUB/INSIDE", (dir_ / "LINK").c_str()), 0);  // the link itself: 10 bytes
    EXPECT_EQ(GatherStatusFigures().currentDirBytes, 1023u + 1 + 1000 + 10);
}

TEST_F(StatusFiguresTest, SubdirTotalLeavesMarkersOut) {
    const struct {
        const char* what;
        std::initializer_list<int32_t> sizes;
        bool known;
        int64_t total;
    } cases[] = {
        {"empty table", {}, false, 0},
        {"only ERROR", {SizeError}, true, 0},
        {"all markers", {SizeNA, SizeError, SizeOverflow}, true, 0},
        {"markers mixed in", {100, SizeNA, 23, SizeOverflow, -4}, true, 119},
        {"no 32-bit wrap", {INT32_MAX, INT32_MAX, 2}, true, 2ll * INT32_MAX + 2},
    };
    for (const auto& c : cases) {
        SetSlotZero(c.sizes);
        const StatusFigures f = GatherStatusFigures();
        EXPECT_EQ(f.subdirKnown, c.known) << c.what;
        EXPECT_EQ(f.subdirK, c.total) << c.what;
    }
    SetSlotZero({SizeError});
    EXPECT_EQ(StatusRowText(GatherStatusFigures()).substr(60, 20), "Subdir Total: 0 K   ");
}

TEST_F(StatusFiguresTest, FreeSpaceIsTheDrivesInFull) {
    const StatusFigures f = GatherStatusFigures();
    const DriveInfo drive = QueryDrive(".");
    ASSERT_TRUE(drive.ok);
    EXPECT_TRUE(f.freeKnown);
    EXPECT_EQ(f.freeBytes >> 20, drive.freeBytes >> 20);  // other processes may write meanwhile
}

TEST_F(StatusFiguresTest, RowGoesToTheLastScreenRowInAttributeThree) {
    MakeFile("A", 1023);
    MakeFile("B", 1);
    for (int rows : {25, 43, 50}) {
        for (uint8_t mode : {uint8_t{3}, uint8_t{7}}) {
            SCOPED_TRACE(::testing::Message() << rows << " rows, mode " << int(mode));
            quentar::testing::ConsoleGuard<> console(rows);
            ScreenRows = static_cast<int16_t>(rows);
            PokeByte(0x40, 0x49, mode);
            SetWindow(2, 8, 57, rows - 2);
            TextColor(15);
            TextBackground(1);
            GotoXY(5, 6);
            const TextState before = GetTextState();

            DrawStatusLine();

            const std::string row = RowText(rows);
            EXPECT_EQ(row.substr(0, 18), "  Current Dir: 1 K");
            EXPECT_EQ(row.substr(30, 14), "  Space Free: ");
            EXPECT_EQ(row.substr(54), "  Subdir Total: UNKNOWN   ");
            for (int col = 1; col <= 80; ++col) EXPECT_EQ(CellAttr(col, rows), 3) << col;
            EXPECT_EQ(RowText(rows - 1), std::string(80, ' '));
            const TextState after = GetTextState();
            EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
        }
    }
}

}  // namespace
