// The status line: the row text from its three figures, the figures from a
// real directory and the table, and the row as it lands in the last screen
// row of the headless console.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// Builds the figures by hand, so that the row text is tested without a directory, drive or table.
// Directory and free space are in bytes but the total is in K: 1 << 20 for the one equals 1024 for
// the other.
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
    // Each text overwrites as many blanks as it has characters, so the row stays 80 long while
    // every text ends by column 80.
    std::string row(80, ' ');
    for (const auto& [column, text] : texts) row.replace(static_cast<size_t>(column - 1), std::strlen(text), text);
    return row;
}

// The free-space text starts in column 31 and has 16 characters besides its digits, so it ends in
// column 46 plus its digit count. A total in figures ends in column 77 and so starts in column 62
// minus its digit count. Both fit while the two counts add up to at most 15: 8 and 7 digits touch,
// but 8 and 8 would collide, so 10485736 K becomes 10239 M.
TEST(StatusRow, TextsAtTheirColumns) {
    // The current-directory text has columns 1 to 30, which leaves room for 13 digits:
    // 1234567890123 K just fits. UINT64_MAX bytes take 17 digits in K and 14 in M, hence
    // 17179869183 G.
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
        {"beyond 32 bits, each figure in the smallest unit that leaves a blank",
         Figures(5ull << 40, true, 9ull << 50, true, 255ll * INT32_MAX),
         Row({{1, "  Current Dir: 5368709120 K"}, {31, "  Space Free: 9216 T"}, {53, "Subdir Total: 534773759 M"}})},
        {"82 GB free beside a 14 GB table", Figures(0, true, 81875964ull << 10, true, 14355484),
         Row({{1, "  Current Dir: 0 K"}, {31, "  Space Free: 79956 M"}, {54, "Subdir Total: 14355484 K"}})},
        {"2 TiB free", Figures(0, true, 2ull << 40, true, 12345678),
         Row({{1, "  Current Dir: 0 K"}, {31, "  Space Free: 2097152 MSubdir Total: 12345678 K"}})},
        {"100 TiB free beside nine digits", Figures(0, true, 100ull << 40, true, 123456789),
         Row({{1, "  Current Dir: 0 K"}, {31, "  Space Free: 102400 GSubdir Total: 123456789 K"}})},
        {"100 TiB free stays in K beside a short total", Figures(0, true, 100ull << 40, true, 0),
         Row({{1, "  Current Dir: 0 K"}, {31, "  Space Free: 107374182400 K"}, {61, "Subdir Total: 0 K"}})},
        {"whole units, rounded down", Figures(0, true, (1ull << 40) - 1, true, 99999999),
         Row({{1, "  Current Dir: 0 K"}, {31, "  Space Free: 1048575 MSubdir Total: 99999999 K"}})},
        {"a current-dir text that would reach column 30", Figures(123456789012345678ull, true, 0, true, 0),
         Row({{1, "  Current Dir: 117737568867 M"}, {31, "  Space Free: 0 K"}, {61, "Subdir Total: 0 K"}})},
        {"the largest sizes there are", Figures(UINT64_MAX, true, UINT64_MAX, true, 0),
         Row({{1, "  Current Dir: 17179869183 G"}, {31, "  Space Free: 17592186044415 MSubdir Total: 0 K"}})},
        // Texts that touch keep K; only one that would lose a character
        // to the next takes a larger unit.
        {"8-digit free space beside an empty table", Figures(0, true, 77232516ull << 10, false, 0),
         Row({{1, "  Current Dir: 0 K"}, {31, "  Space Free: 77232516 K"}, {55, "  Subdir Total: UNKNOWN"}})},
        {"8-digit free space touching a 7-digit total", Figures(0, true, 10485736ull << 10, true, 1234567),
         Row({{1, "  Current Dir: 0 K"}, {31, "  Space Free: 10485736 KSubdir Total: 1234567 K"}})},
        {"8-digit free space one column into an 8-digit total", Figures(0, true, 10485736ull << 10, true, 12345678),
         Row({{1, "  Current Dir: 0 K"}, {31, "  Space Free: 10239 M"}, {54, "Subdir Total: 12345678 K"}})},
        {"9-digit free space one column into a 7-digit total", Figures(0, true, 104857360ull << 10, true, 1234567),
         Row({{1, "  Current Dir: 0 K"}, {31, "  Space Free: 102399 M"}, {55, "Subdir Total: 1234567 K"}})},
        {"9-digit free space touching a 6-digit total", Figures(0, true, 104857360ull << 10, true, 123456),
         Row({{1, "  Current Dir: 0 K"}, {31, "  Space Free: 104857360 K"}, {56, "Subdir Total: 123456 K"}})},
        {"7-digit free space beside a 7-digit total", Figures(0, true, 7723251ull << 10, true, 1234567),
         Row({{1, "  Current Dir: 0 K"}, {31, "  Space Free: 7723251 K"}, {55, "Subdir Total: 1234567 K"}})},
        {"a current-dir text that ends in column 30", Figures(1234567890123ull << 10, true, 0, true, 0),
         Row({{1, "  Current Dir: 1234567890123 K"}, {31, "  Space Free: 0 K"}, {61, "Subdir Total: 0 K"}})},
        {"negative total from damaged sizes", Figures(0, true, 0, true, -7),
         Row({{1, "  Current Dir: 0 K"}, {31, "  Space Free: 0 K"}, {60, "Subdir Total: -7 K"}})},
    };
    for (const auto& c : cases) {
        const std::string row = StatusRowText(c.figures);
        EXPECT_EQ(row.size(), 80u) << c.what;
        EXPECT_EQ(row, c.row) << c.what;
    }
}

// Every free space from 0 to 100 TiB against every total of 1 to 9 digits:
// the texts start at their places, never overlap, and each figure is the
// true one in K when that fits, else in the smallest unit that does.
TEST(StatusRow, FiguresNeverLoseADigitOrMeet) {
    struct Shown {
        std::string text;  // from the label to the unit letter
        uint64_t value;
        int unit;  // 0 K, 1 M, 2 G, 3 T
    };
    // The figure after `label` at 0-based `from` of the row.
    auto read = [](const std::string& row, size_t from, const std::string& label) {
        // These checks are non-fatal because the lambda returns a value, which a fatal assertion
        // does not allow.
        EXPECT_EQ(row.compare(from, label.size(), label), 0) << row;
        size_t end = from + label.size();
        uint64_t value = 0;
        while (end < row.size() && std::isdigit(static_cast<unsigned char>(row[end])))
            value = value * 10 + static_cast<uint64_t>(row[end++] - '0');
        // The unit letter stands one blank after the last digit, and its place in KMGT is the
        // unit. The size test keeps the index inside the row.
        const size_t unit = row.size() > end + 1 ? std::string("KMGT").find(row[end + 1]) : std::string::npos;
        EXPECT_EQ(row[end], ' ') << row;
        EXPECT_NE(unit, std::string::npos) << row;
        return Shown{row.substr(from, end + 2 - from), value, static_cast<int>(unit)};
    };
    std::vector<uint64_t> frees = {0, 1023, 1024};
    // The sizes grow about threefold a step, so no digit count from 1024 K up is missed. The upper
    // end is added separately, as the steps need not hit it.
    for (uint64_t bytes = 1ull << 20; bytes <= 100ull << 40; bytes = bytes * 3 + 12345) frees.push_back(bytes);
    frees.push_back(100ull << 40);
    for (uint64_t freeBytes : frees) {
        // The total runs 0, 9, 99 and on to 99999999; from 9 on, each step starts its text one
        // column further left.
        for (int64_t total = 0, digits = 1; digits <= 9; total = total * 10 + 9, ++digits) {
            const std::string row = StatusRowText(Figures(0, true, freeBytes, true, total));
            SCOPED_TRACE(row);
            ASSERT_EQ(row.size(), 80u);
            const Shown free = read(row, 30, "  Space Free: ");
            // The label is searched for without leading blanks, because it may follow the
            // free-space text directly.
            const size_t subdirStart = row.find("Subdir Total: ");
            ASSERT_NE(subdirStart, std::string::npos);
            const Shown subdir = read(row, subdirStart, "Subdir Total: ");
            // Index 77 is column 78: the unit letter of the total stands in column 77 and three
            // blanks close the row.
            EXPECT_EQ(subdirStart + subdir.text.size(), 77u);
            EXPECT_EQ(row.substr(77), "   ");
            // The texts never meet beyond touching, and blanks in every gap.
            EXPECT_LE(30 + free.text.size(), subdirStart);
            EXPECT_EQ(row.substr(30 + free.text.size(), subdirStart - 30 - free.text.size()),
                      std::string(subdirStart - 30 - free.text.size(), ' '));
            // The totals of the program's own making always fit in K.
            EXPECT_EQ(subdir.unit, 0);
            EXPECT_EQ(subdir.value, static_cast<uint64_t>(total));
            // K is already one step of 1024 above bytes, so unit 0 shifts by 10 and unit 1 by 20.
            EXPECT_EQ(free.value, freeBytes >> (10 * (free.unit + 1)));
            // The unit is the smallest whose text fits.
            if (free.unit > 0) {
                // The same figure one unit down. 100 TiB beside 99999999 K shows as 102400 G,
                // because 104857600 M would reach index 54 while the total starts at index 53.
                const std::string smaller = "  Space Free: " +
                                            std::to_string(freeBytes >> (10 * free.unit)) + " " +
                                            "KMGT"[free.unit - 1];
                EXPECT_GT(30 + smaller.size(), subdirStart) << "a smaller unit fits: " << smaller;
            }
        }
    }
}

// A scratch directory as the current directory, and a zeroed table.
class StatusFiguresTest : public quentar::testing::TableFixture {
protected:
    void MakeFile(const std::string& name, size_t bytes) {
        quentar::testing::WriteAll(dir_ / name, std::string(bytes, 'a'));
    }
    // Records count from 1, so the last index is also the record count, and an empty list gives an
    // empty table. Records left from a longer list are not cleared here; the count alone shuts
    // them out.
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

// The directory grows step by step: 1023 bytes still show as 0 K, and the one byte of a hidden
// file makes it 1 K.
TEST_F(StatusFiguresTest, CurrentDirCountsOwnFilesOnly) {
    EXPECT_EQ(GatherStatusFigures().currentDirBytes, 0u);
    MakeFile("A", 1023);
    EXPECT_EQ(StatusRowText(GatherStatusFigures()).substr(0, 18), "  Current Dir: 0 K");
    MakeFile(".hidden", 1);
    EXPECT_EQ(StatusRowText(GatherStatusFigures()).substr(0, 18), "  Current Dir: 1 K");
    MakeFile("READONLY", 1000);
    chmod((dir_ / "READONLY").c_str(), 0444);
    // Neither the subdirectory itself nor the 50000 bytes in it may enter the sum; following the
    // link below would bring those bytes in as well.
    ASSERT_EQ(mkdir((dir_ / "SUB").c_str(), 0755), 0);
    quentar::testing::WriteAll(dir_ / "SUB/INSIDE", std::string(50000, 'b'));
    ASSERT_EQ(symlink("SUB/INSIDE", (dir_ / "LINK").c_str()), 0);  // the link itself: 10 bytes
    EXPECT_EQ(GatherStatusFigures().currentDirBytes, 1023u + 1 + 1000 + 10);
}

// Sparse files on a tmpfs may each claim nearly 8 EiB: the sum of such
// files stops at the top instead of wrapping round to a small figure.
TEST_F(StatusFiguresTest, CurrentDirOfExabyteSparseFilesNeverWraps) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // A process standing in a directory does not move onto a file system mounted over it, so the
    // test steps out before the mount and enters again afterwards.
    LeaveScratch();
    if (mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    EnterScratch();
    // The files add up from case to case. Two of them make UINT64_MAX - 1, which still fits in 64
    // bits; the third would carry the sum past the top, so from there on the maximum itself is
    // expected.
    const struct {
        int files;
        uint64_t bytes;
    } cases[] = {
        {1, INT64_MAX},
        {2, 2ull * INT64_MAX},
        {3, UINT64_MAX},
        {4, UINT64_MAX},
    };
    // Results are collected while the tmpfs is mounted and compared once it is detached. A file
    // that cannot be grown ends the loop, and the zeros left here then fail the comparison.
    uint64_t seen[std::size(cases)] = {};
    for (size_t c = 0; c < std::size(cases); ++c) {
        const std::string name = "sparse" + std::to_string(c);
        const int fd = open((dir_ / name).c_str(), O_WRONLY | O_CREAT, 0644);
        const bool grown = fd >= 0 && ftruncate(fd, INT64_MAX) == 0;
        if (fd >= 0) close(fd);
        if (!grown) break;
        seen[c] = GatherStatusFigures().currentDirBytes;
    }
    LeaveScratch();
    umount2(dir_.Path().c_str(), MNT_DETACH);
    for (size_t c = 0; c < std::size(cases); ++c) EXPECT_EQ(seen[c], cases[c].bytes) << cases[c].files << " files";
}

TEST_F(StatusFiguresTest, SubdirTotalLeavesMarkersOut) {
    // No records make the total unknown, while markers alone make a known 0. In the mixed case 100
    // + 23 - 4 gives 119: a negative size that is no marker counts. The last case sums to 2^32,
    // which 32 bits would turn into 0.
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
    // The drive is asked a second time, independently of the figures; without an answer there is
    // nothing to compare, hence the fatal check.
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
            // Window and colours are set so that a line drawn through them would show: the window
            // ends two rows above the last, and 15 on 1 is attribute 31, not 3.
            SetWindow(2, 8, 57, rows - 2);
            TextColor(15);
            TextBackground(1);
            GotoXY(5, 6);
            const TextState before = GetTextState();

            // The figures of this directory, with a free space of its own
            // rather than the machine's, which moves meanwhile.
            StatusFigures figures = GatherStatusFigures();
            EXPECT_EQ(figures.currentDirBytes, 1024u);
            EXPECT_FALSE(figures.subdirKnown);
            figures.freeKnown = true;
            // Eight digits end this text in column 54, touching the UNKNOWN text of the empty
            // table that starts in column 55.
            figures.freeBytes = 81234567ull << 10;
            DrawStatusLine(figures);

            EXPECT_EQ(RowText(rows), StatusRowText(figures));
            for (int col = 1; col <= 80; ++col) EXPECT_EQ(CellAttr(col, rows), 3) << col;
            // Filling the last cell of a screen can scroll it; a blank row above shows that the
            // line stayed in place.
            EXPECT_EQ(RowText(rows - 1), std::string(80, ' '));
            const TextState after = GetTextState();
            // Every byte of the state is compared, so drawing must put back whatever it changes on
            // the way.
            EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
        }
    }
}

}  // namespace
