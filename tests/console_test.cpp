// The emulated text console: windows, cursor, colours, output with
// wrapping and scrolling, cell copies and emulated memory.
#include "tui/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/console_guard.h"
#include "tui/headless.h"

namespace quentar {
namespace {

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override { backend_.Start(25); }
    void TearDown() override { backend_.Stop(); }
    static void ExpectWindow(int l, int t, int r, int b) {
        const TextState s = GetTextState();
        EXPECT_EQ(s.winleft, l);
        EXPECT_EQ(s.wintop, t);
        EXPECT_EQ(s.winright, r);
        EXPECT_EQ(s.winbottom, b);
    }
    testing::ConsoleGuard<> backend_;
};

TEST_F(ConsoleTest, StartsAsAPlainColourScreen) {
    const TextState s = GetTextState();
    EXPECT_EQ(s.screenwidth, 80);
    EXPECT_EQ(s.screenheight, 25);
    EXPECT_EQ(s.currmode, 3);
    EXPECT_EQ(s.attribute, 0x07);
    EXPECT_EQ(PeekByte(0x40, 0x49), 3);
    EXPECT_EQ(ScreenSegment(), 0xB800);
    ExpectWindow(1, 1, 80, 25);
}

TEST_F(ConsoleTest, InvalidWindowsAreIgnoredAndValidOnesHomeTheCursor) {
    SetWindow(10, 5, 30, 12);
    GotoXY(4, 3);
    const int invalid[][4] = {{0, 5, 30, 12}, {10, 0, 30, 12}, {10, 5, 81, 12}, {10, 5, 30, 26},
                              {31, 5, 30, 12}, {10, 13, 30, 12}};
    for (const auto& w : invalid) {
        SetWindow(w[0], w[1], w[2], w[3]);
        ExpectWindow(10, 5, 30, 12);
        EXPECT_EQ(WhereX(), 4);
        EXPECT_EQ(WhereY(), 3);
    }
    SetWindow(80, 25, 80, 25);  // one cell is a window
    ExpectWindow(80, 25, 80, 25);
    SetWindow(10, 5, 30, 12);
    EXPECT_EQ(WhereX(), 1);
    EXPECT_EQ(WhereY(), 1);
}

TEST_F(ConsoleTest, CursorMovesOnlyInsideTheWindow) {
    SetWindow(10, 5, 30, 12);
    const struct {
        int col, row;
        bool moves;
    } cases[] = {{21, 8, true}, {1, 1, true}, {22, 8, false}, {5, 9, false}, {0, 3, false}, {3, 0, false}};
    for (const auto& c : cases) {
        GotoXY(2, 2);
        GotoXY(c.col, c.row);
        EXPECT_EQ(WhereX(), c.moves ? c.col : 2) << c.col << "," << c.row;
        EXPECT_EQ(WhereY(), c.moves ? c.row : 2) << c.col << "," << c.row;
    }
}

TEST_F(ConsoleTest, ColourRules) {
    const struct {
        int foreground, background;
        uint8_t attribute;
    } cases[] = {
        {15, 4, 0x4F}, {143, 1, 0x9F}, {14, 3, 0x3E},
        {14 + 16, 9, 0x1E},  // out-of-range bits are dropped
    };
    for (const auto& c : cases) {
        TextColor(7);
        TextBackground(0);
        TextColor(c.foreground);
        TextBackground(c.background);
        EXPECT_EQ(GetTextState().attribute, c.attribute) << c.foreground << " on " << c.background;
    }
    // Setting one keeps the other, blink included.
    TextColor(143);
    TextBackground(2);
    TextBackground(5);
    EXPECT_EQ(GetTextState().attribute, 0xDF);
    TextColor(3);
    EXPECT_EQ(GetTextState().attribute, 0x53);
}

TEST_F(ConsoleTest, OutputWrapsAtTheRightEdgeAndScrollsAtTheBottom) {
    SetWindow(11, 6, 15, 8);  // 5 x 3
    TextColor(14);
    TextBackground(1);
    ClrScr();
    CPrintf("abcdefgh");
    EXPECT_EQ(RowText(6, 11, 15), "abcde");
    EXPECT_EQ(RowText(7, 11, 15), "fgh  ");
    EXPECT_EQ(WhereX(), 4);
    EXPECT_EQ(WhereY(), 2);
    CPrintf("\n");
    EXPECT_EQ(WhereX(), 4);
    EXPECT_EQ(WhereY(), 3);
    CPrintf("\rXY\n\rZ");  // passing the bottom row scrolls the window only
    EXPECT_EQ(RowText(6, 11, 15), "fgh  ");
    EXPECT_EQ(RowText(7, 11, 15), "XY   ");
    EXPECT_EQ(RowText(8, 11, 15), "Z    ");
    EXPECT_EQ(CellAttr(15, 8), 0x1E) << "the new row is cleared in the current colours";
    EXPECT_EQ(CellChar(10, 7), ' ');
    EXPECT_EQ(CellAttr(16, 8), 0x07);
    CPrintf("1234");  // fills the bottom row's last cell: the cursor stays on it
    EXPECT_EQ(RowText(7, 11, 15), "XY   ");
    EXPECT_EQ(RowText(8, 11, 15), "Z1234");
    EXPECT_EQ(WhereX(), 5);
    EXPECT_EQ(WhereY(), 3);
    CPrintf("5");  // and the next character wraps and scrolls
    EXPECT_EQ(RowText(7, 11, 15), "Z1234");
    EXPECT_EQ(RowText(8, 11, 15), "5    ");
    EXPECT_EQ(WhereX(), 2);
    EXPECT_EQ(WhereY(), 3);
}

// A line of exactly the window's width ends on its own row: what follows it
// decides where the cursor goes, so "\n\r" after it takes no blank row.
TEST_F(ConsoleTest, LineOfTheWindowsWidthTakesOneRow) {
    const struct {
        const char* text;
        const char* rows[3];
        int x, y;
    } cases[] = {
        {"abcde\n\rfg", {"abcde", "fg   ", "     "}, 3, 2},
        {"abcde\r\nfg", {"abcde", "fg   ", "     "}, 3, 2},
        {"abcdefg", {"abcde", "fg   ", "     "}, 3, 2},
        {"abcde", {"abcde", "     ", "     "}, 5, 1},
        {"abcde\n\r\n\rfg", {"abcde", "     ", "fg   "}, 3, 3},
        {"abcde\rX", {"Xbcde", "     ", "     "}, 2, 1},
        {"abcde\bX", {"abcXe", "     ", "     "}, 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SetWindow(11, 6, 15, 8);
        ClrScr();
        CPutStr(c.text);
        for (int row = 0; row < 3; ++row) EXPECT_EQ(RowText(6 + row, 11, 15), c.rows[row]) << row;
        EXPECT_EQ(WhereX(), c.x);
        EXPECT_EQ(WhereY(), c.y);
    }
    // Moving the cursor ends the wait for the next row.
    ClrScr();
    CPutStr("abcde");
    GotoXY(2, 1);
    CPutStr("Z");
    EXPECT_EQ(RowText(6, 11, 15), "aZcde");
    EXPECT_EQ(RowText(7, 11, 15), "     ");
}

TEST_F(ConsoleTest, FormatsTheProgramUses) {
    CPrintf("%s|%c|%d|%02d|%ld|%9s|%-12s|%.2f", "ab", 'x', -5, 7, 123456789L, "r", "l", 2.346);
    EXPECT_EQ(RowText(1, 1, 53), "ab|x|-5|07|123456789|        r|l           |2.35" + std::string(5, ' '));
    SetWindow(1, 1, 80, 25);
    std::string longText(700, 'k');  // longer than any fixed buffer
    CPrintf("%s", longText.c_str());
    EXPECT_EQ(WhereY(), 9);
    EXPECT_EQ(WhereX(), 61);
}

// What another program writes in the user's language reaches the cells as
// the code page has it; what it has not, and what is no UTF-8, as '?'.
TEST(ConsoleText, Utf8BecomesCodePage437) {
    const struct {
        const char* utf8;
        const char* cells;
    } cases[] = {
        {"plain ASCII", "plain ASCII"},
        {"f\xC3\xBCr ein Ger\xC3\xA4t", "f\x81r ein Ger\x84t"},     // u and a umlaut
        {"accord\xC3\xA9" "e \xE2\x94\x80", "accord\x82" "e \xC4"},  // e acute, a box line
        {"\xE2\x98\xBA", "?"},       // a glyph of a code below 0x20 would act as a control
        {"\xE2\x82\xAC 5", "? 5"},   // the euro sign is not in the code page
        {"\xF0\x9F\x98\x80!", "?!"},  // a four-byte character
        {"a\tb\nc\x7F", "a?b?c?"},    // control bytes
        {"\xC3", "?"},               // cut short at the end
        {"\xC3(", "?("},             // a lead without its continuation
        {"\xC0\xAF", "??"},          // an overlong form (no lead at all)
        {"\xE0\x80\xAF", "?"},        // '/' overlong in three bytes
        {"\xF0\x80\x80\xAF", "?"},    // and in four
        {"\xED\xA0\x80x", "?x"},     // a surrogate
        {"\x80\xBF", "??"},          // continuation bytes alone
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToCp437(c.utf8), c.cells) << c.utf8;
}

TEST_F(ConsoleTest, CellCopiesRoundTripAndRefuseRectanglesOffTheScreen) {
    SetWindow(1, 1, 80, 25);
    CPrintf("hello");
    std::vector<uint8_t> block(10 * 2 * 2);
    ASSERT_TRUE(GetText(1, 1, 10, 2, block.data()));
    EXPECT_EQ(block[0], 'h');
    EXPECT_EQ(block[1], 0x07);
    EXPECT_EQ(block[8], 'o');
    ASSERT_TRUE(PutText(71, 24, 80, 25, block.data()));
    EXPECT_EQ(RowText(24, 71, 80), "hello     ");

    const int refused[][4] = {{0, 1, 10, 2}, {1, 0, 10, 2}, {71, 24, 81, 25}, {71, 25, 80, 26}, {10, 1, 9, 2}};
    std::vector<uint8_t> marker(400, 0xEE);
    for (const auto& r : refused) {
        EXPECT_FALSE(GetText(r[0], r[1], r[2], r[3], marker.data()));
        EXPECT_EQ(marker[0], 0xEE) << "nothing copied out";
        EXPECT_FALSE(PutText(r[0], r[1], r[2], r[3], marker.data()));
    }
    EXPECT_EQ(RowText(24, 71, 80), "hello     ");
    EXPECT_EQ(CellChar(1, 1), 'h');
}

TEST_F(ConsoleTest, ScreenMemoryIsTheSameCells) {
    SetWindow(1, 1, 80, 25);
    GotoXY(3, 2);
    TextColor(12);
    CPrintf("Q");
    const uint16_t offset = (2 - 1) * 160 + (3 - 1) * 2;
    EXPECT_EQ(PeekByte(0xB800, offset), 'Q');
    EXPECT_EQ(PeekByte(0xB800, offset + 1), 0x0C);
    EXPECT_EQ(PeekByte(0xB000, offset), 0) << "no monochrome screen in colour mode";
    PokeByte(0xB800, offset + 1, 0x70);
    EXPECT_EQ(CellAttr(3, 2), 0x70);
    PokeByte(0xB800, 25 * 160, 'X');  // beyond the last row: not a cell
    EXPECT_EQ(PeekByte(0xB800, 25 * 160), 0);

    PokeByte(0x40, 0x49, 7);
    EXPECT_EQ(ScreenSegment(), 0xB000);
    EXPECT_EQ(PeekByte(0xB000, offset), 'Q');
    PokeByte(0xB000, offset, 'M');
    EXPECT_EQ(CellChar(3, 2), 'M');
}

TEST_F(ConsoleTest, TextModeResetsTheScreen) {
    SetWindow(10, 5, 30, 12);
    TextColor(15);
    CPrintf("x");
    TextMode(ModeC4350);  // the terminal shows only 25 rows
    EXPECT_EQ(ScreenHeight(), 25);
    ExpectWindow(1, 1, 80, 25);
    EXPECT_EQ(GetTextState().attribute, 0x07);
    EXPECT_EQ(CellChar(10, 5), ' ');
}

TEST(ConsoleModes, LargestModeTheTerminalShows) {
    for (const auto& [terminal, rows] : {std::pair{24, 25}, {25, 25}, {42, 25}, {43, 43}, {49, 43}, {50, 50}, {80, 50}}) {
        testing::ConsoleGuard<> console(terminal);
        EXPECT_EQ(ScreenHeight(), rows) << terminal;
        EXPECT_EQ(GetTextState().screenheight, rows);
        TextMode(ModeC80);
        EXPECT_EQ(ScreenHeight(), 25);
    }
}

TEST_F(ConsoleTest, KeysArriveInOrderAndExtendedKeysAsTwoCodes) {
    EXPECT_FALSE(KbHit());
    backend_->PushKeys("a\r");
    backend_->PushExtended(0x48);
    backend_->PushKey('z', 1000);
    std::vector<int> got;
    for (int i = 0; i < 5; ++i) got.push_back(GetCh());
    EXPECT_EQ(got, (std::vector<int>{'a', 13, 0, 0x48, 'z'}));
    EXPECT_GE(NowMs(), 1000u);
    EXPECT_EQ(backend_->slept, 0u) << "waiting for a key is not a delay";
}

// What the C library prints while the console runs lands in the screen as
// the PC's teletype output: at the cursor in screen coordinates, past the
// window's edges, each cell keeping its attribute, a line feed as a new
// line, and the whole screen scrolling at its bottom. The screen's cells
// are read only after the console has given standard output back, so that
// a failure message is not written into the screen too.
TEST(ConsoleTeletype, StandardOutputGoesIntoTheScreenAtTheCursor) {
    FILE* const original = stdout;
    std::vector<std::string> rows;
    TextState state{};
    uint8_t windowAttr = 0, screenAttr = 0, scrolledAttr = 0;
    {
        testing::ConsoleGuard<> console(25, true, true);  // a terminal on standard output
        for (int row = 1; row <= 25; ++row) {
            GotoXY(1, row);
            CPrintf("%-78d|", row);
        }
        SetWindow(61, 10, 70, 12);  // a 10 x 3 window
        TextColor(14);
        TextBackground(1);
        ClrScr();
        GotoXY(3, 2);  // screen column 63, row 11
        std::printf("Hello, screen!\n");
        std::printf("next");
        std::fflush(stdout);
        state = GetTextState();  // ended outside the window: its cursor stays
        CPutStr("W");            // and windowed output goes on there
        windowAttr = CellAttr(65, 11);
        screenAttr = CellAttr(72, 11);
        // Past the last cell of the bottom row, and a line feed: the whole
        // screen scrolls twice.
        SetWindow(1, 1, 80, 25);
        GotoXY(79, 25);
        std::printf("ab\ncd");
        scrolledAttr = CellAttr(10, 25);
        for (int row = 1; row <= 25; ++row) rows.push_back(RowText(row));
    }
    EXPECT_EQ(stdout, original);
    EXPECT_EQ(state.curx, 3);
    EXPECT_EQ(state.cury, 2);
    EXPECT_EQ(windowAttr, 0x1E) << "the teletype keeps each cell's attribute";
    EXPECT_EQ(screenAttr, 0x07);
    EXPECT_EQ(scrolledAttr, 0x07);
    EXPECT_EQ(rows[0].substr(0, 3), "3  ");
    EXPECT_EQ(rows[8].substr(60, 20), "  Wello, screen!  | ");
    EXPECT_EQ(rows[9].substr(0, 8), "next    ");
    EXPECT_EQ(rows[22].substr(74, 6), "    ab");
    EXPECT_EQ(rows[23], std::string(80, ' '));
    EXPECT_EQ(rows[24], "cd" + std::string(78, ' '));
}

// While the terminal is smaller than 80 x 25, it shows a notice instead;
// keys and presses made then are dropped, a release still counts. A
// terminal of 80 x 25 that is shorter than the mode takes them.
TEST_F(ConsoleTest, InputUnderTheSizeNoticeIsDropped) {
    backend_.Start(50);
    ASSERT_EQ(ScreenHeight(), 50);
    EXPECT_TRUE(ScreenFitsTerminal());
    backend_->PushMouse(10, 10, 1, 100);  // held before the shrink
    backend_->PushResize(80, 24, 200);
    backend_->PushKeys("dq", 300);
    backend_->PushMouse(20, 20, 0, 400);  // released under the notice
    backend_->PushMouse(30, 30, 1, 500);  // pressed under the notice
    backend_->PushResize(80, 50, 600);
    backend_->PushKey('z', 700);
    EXPECT_EQ(GetCh(), 'z');
    EXPECT_TRUE(ScreenFitsTerminal());
    const MouseHardware& hw = GetMouseHardware();
    EXPECT_EQ(hw.buttons, 0);
    EXPECT_EQ(hw.col, 9);
    EXPECT_EQ(hw.row, 9);

    const struct {
        int cols, rows;
        bool fits, large;
    } sizes[] = {{80, 50, true, true}, {79, 50, false, false}, {80, 49, false, true},
                 {80, 25, false, true}, {80, 24, false, false}, {200, 60, true, true}};
    for (const auto& size : sizes) {
        backend_->PushResize(size.cols, size.rows);
        KbHit();
        EXPECT_EQ(ScreenFitsTerminal(), size.fits) << size.cols << " x " << size.rows;
        EXPECT_EQ(TerminalLargeEnough(), size.large) << size.cols << " x " << size.rows;
    }
    backend_->PushResize(80, 30);
    backend_->PushKey('k');
    EXPECT_EQ(GetCh(), 'k') << "a key on a terminal shorter than the mode";
}

}  // namespace
}  // namespace quentar
