// The console's fixed frame on the headless console with a fixed date:
// background, banner texts, the three windows with frames and shadows, the
// menu buttons in both layouts and their chain; also the start of the
// console as the entry point runs it, with the table and status line.
#include <gtest/gtest.h>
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
#include "tui/button.h"
#include "tui/console.h"
#include "tui/headless.h"
#include "tui/mouse.h"
#include "tui/window.h"
#include "view/banner.h"
#include "view/tableview.h"

using namespace quentar;

namespace {

const CalendarDate Sept30 = {1993, 9, 30, 4};  // a Thursday
const CalendarDate Oct1 = {1993, 10, 1, 5};

TEST(BannerDate, DayMonthAndYearAsTheBannerShowsThem) {
    const struct {
        CalendarDate date;
        const char* text;
    } cases[] = {
        {Sept30, "Thursday, Sept 30, 1993"},
        {Oct1, "Friday, Oct 1, 1993"},
        {{1993, 9, 29, 3}, "Wednesday, Sept 29, 1993"},  // the longest: 24 characters
        {{2024, 1, 7, 0}, "Sunday, Jan 7, 2024"},
        {{2025, 12, 31, 3}, "Wednesday, Dec 31, 2025"},
        {{2000, 2, 29, 2}, "Tuesday, Feb 29, 2000"},
        {{1999, 6, 5, 6}, "Saturday, Jun 5, 1999"},
    };
    for (const auto& c : cases) EXPECT_EQ(BannerDateText(c.date), c.text);
}

TEST(BannerDirectory, ShortenedFromTheLeftToFitBeforeTheDate) {
    const std::string fifty = std::string("/").append(49, 'a');
    std::string eAcutes = "/";
    for (int i = 0; i < 60; ++i) eAcutes += "\xc3\xa9";
    const struct {
        std::string directory;
        std::string text;
    } cases[] = {
        {"/home/user/projects", " /home/user/projects"},
        {fifty, " " + fifty},
        {fifty + "b", " ..." + std::string(46, 'a') + "b"},
        {"/srv/" + std::string(200, 'x') + "/data", " ..." + std::string(42, 'x') + "/data"},
        // UTF-8 in code page 437 glyphs, one '?' per character without one,
        // per stray byte, or per control byte.
        {"/tmp/j\xc3\xbcrgen/\n\r", " /tmp/j\x81rgen/??"},
        {"/srv/\xc3\xa9ni\xc3\xa7\xc3\xa9 dir", " /srv/\x82ni\x87\x82 dir"},
        {"/srv/\xe2\x82\xac\xe6\x97\xa5/\xff", " /srv/?" "?/?"},
        {std::string("/").append(60, '\xc3'), std::string(" ...").append(47, '?')},
        {eAcutes, std::string(" ...").append(47, '\x82')},
        {"", " "},
    };
    for (const auto& c : cases) {
        const std::string text = BannerDirectoryText(c.directory);
        EXPECT_EQ(text, c.text) << c.directory;
        EXPECT_LE(text.size(), 51u);  // column 52 stays blank before the date
    }
}

struct MenuLabel {
    const char* label;
    int16_t id;
    int compactRow;
    int tallTop;
};
// Top to bottom of the screen.
const MenuLabel Menu[] = {
    {"Sort", 10, 9, 10},    {"Update", 15, 11, 16}, {"Print", 12, 13, 22},
    {"Display", 11, 16, 31}, {"Help", 13, 18, 37},  {"Quit", 14, 21, 44},
};

// The console's start-up screen, banner and menu bar drawn in a scratch
// directory with a fixed date.
class ConsoleScreen : public quentar::testing::TableFixture {
protected:
    // A test may start the console several times, each time after a
    // TearDown; every Start enters the scratch directory anew.
    void SetUp() override {}
    void Start(int rows, const CalendarDate& date = Sept30) {
        ASSERT_NO_FATAL_FAILURE(EnterScratch());
        SetTodayOverride(&date);
        console_.Start(rows);
        TheMouse.Reset();
        SetCursorType(NoCursor);
        DrawBanner();
        DrawMenuBar();
    }
    void TearDown() override {
        while (WindowStackDepth() > 0) CloseWindow();
        console_.Stop();
        SetTodayOverride(nullptr);
        LeaveScratch();
    }

    static void ExpectCell(int col, int row, uint8_t ch, uint8_t attr) {
        EXPECT_EQ(CellChar(col, row), ch) << "character at " << col << "," << row;
        EXPECT_EQ(CellAttr(col, row), attr) << "attribute at " << col << "," << row;
    }
    static void ExpectText(int col, int row, const std::string& text, uint8_t attr) {
        EXPECT_EQ(RowText(row, col, col + static_cast<int>(text.size()) - 1), text) << "row " << row;
        for (size_t n = 0; n < text.size(); ++n)
            EXPECT_EQ(CellAttr(col + static_cast<int>(n), row), attr) << "at " << col + n << "," << row;
    }
    // A frame's box (left..right, top..bottom) and its shadow one cell
    // beyond: attribute 0x08 over the background character.
    static void ExpectBox(int left, int top, int right, int bottom, const uint8_t (&chars)[6], uint8_t attr) {
        ExpectCell(left, top, chars[0], attr);
        ExpectCell(right, top, chars[1], attr);
        ExpectCell(left, bottom, chars[2], attr);
        ExpectCell(right, bottom, chars[3], attr);
        for (int col = left + 1; col < right; ++col) {
            ExpectCell(col, top, chars[4], attr);
            ExpectCell(col, bottom, chars[4], attr);
        }
        for (int row = top + 1; row < bottom; ++row) {
            ExpectCell(left, row, chars[5], attr);
            ExpectCell(right, row, chars[5], attr);
        }
    }
    static void ExpectShadow(int left, int top, int right, int bottom) {
        for (int col = left + 1; col <= right + 1; ++col) ExpectCell(col, bottom + 1, 0xB1, 0x08);
        for (int row = top + 1; row <= bottom + 1; ++row) ExpectCell(right + 1, row, 0xB1, 0x08);
    }

    quentar::testing::ConsoleGuard<> console_;
};

constexpr uint8_t Double[6] = {0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA};
constexpr uint8_t Single[6] = {0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3};

TEST_F(ConsoleScreen, BannerTextsAndDate) {
    for (const CalendarDate& date : {Sept30, Oct1}) {
        Start(25, date);
        const std::string shown = BannerDateText(date);
        ExpectText(54, 2, shown, 0x13);  // interior column 53
        ExpectText(54 + static_cast<int>(shown.size()), 2, std::string(78 - 53 - shown.size(), ' '), 0x13);
        ExpectText(2, 2, BannerDirectoryText(dir_.Path()), 0x13);
        ExpectText(2, 3, std::string(33, ' '), 0x1F);
        ExpectText(35, 3, "Quentar", 0x1F);  // interior column 34
        ExpectText(42, 3, std::string(37, ' '), 0x13);
        ExpectText(2, 4, std::string(62, ' '), 0x13);
        ExpectText(64, 4, "Version 1.06", 0x13);  // interior column 63
        ExpectText(76, 4, "   ", 0x13);
        TearDown();
    }
    Start(25, Sept30);
    EXPECT_EQ(RowText(2, 54, 76), "Thursday, Sept 30, 1993");
    TearDown();
    Start(25, Oct1);
    EXPECT_EQ(RowText(2, 54, 72), "Friday, Oct 1, 1993");
}

TEST_F(ConsoleScreen, WindowsFramesShadowsAndBackground) {
    for (int rows : {25, 50}) {
        SCOPED_TRACE(rows);
        Start(rows);
        EXPECT_EQ(ScreenRows, rows);
        EXPECT_EQ(WindowStackDepth(), 3 * AnimationSteps);

        ExpectBox(1, 1, 79, 5, Double, 0x13);
        ExpectShadow(1, 1, 79, 5);
        ExpectBox(60, 7, 79, rows - 1, Single, 0x1E);
        ExpectShadow(60, 7, 79, rows - 1);
        ExpectBox(1, 7, 58, rows - 1, Single, 0x1F);
        ExpectShadow(1, 7, 58, rows - 1);

        // The pattern wherever no window or shadow lies.
        ExpectCell(80, 1, 0xB1, 0x13);
        ExpectCell(1, 6, 0xB1, 0x13);
        ExpectCell(59, 7, 0xB1, 0x13);
        ExpectCell(1, rows, 0xB1, 0x13);
        ExpectCell(60, rows, 0xB1, 0x13);

        // The table window's interior stays the output window, white on blue.
        const TextState state = GetTextState();
        EXPECT_EQ(state.winleft, 2);
        EXPECT_EQ(state.wintop, 8);
        EXPECT_EQ(state.winright, 57);
        EXPECT_EQ(state.winbottom, rows - 2);
        EXPECT_EQ(state.attribute, 0x1F);
        for (int row = 8; row <= rows - 2; ++row) ExpectText(2, row, std::string(56, ' '), 0x1F);

        EXPECT_TRUE(TheMouse.IsVisible());
        EXPECT_EQ(MouseDriver::ShowCounter(), 0);
        TearDown();
    }
}

TEST_F(ConsoleScreen, MonochromeBackgroundGoesToItsOwnSegment) {
    Start(25);
    while (WindowStackDepth() > 0) CloseWindow();
    PokeByte(0x40, 0x49, 7);
    DrawBanner();
    ExpectCell(80, 1, 0xB1, 0x13);
    ExpectCell(40, 25, 0xB1, 0x13);
    ExpectBox(1, 1, 79, 5, Double, 0x13);
}

TEST_F(ConsoleScreen, MenuButtonsInBothLayoutsAndTheirChain) {
    for (int rows : {25, 43, 50}) {  // 43 rows keep the compact layout
        SCOPED_TRACE(rows);
        Start(rows);
        const bool tall = rows == 50;
        for (const MenuLabel& m : Menu) {
            SCOPED_TRACE(m.label);
            const int top = tall ? m.tallTop : m.compactRow;
            const int height = tall ? 3 : 1;
            const int labelRow = top + height / 2;
            const int labelCol = 64 + 11 / 2 - static_cast<int>(std::strlen(m.label)) / 2;
            ExpectCell(labelCol, labelRow, static_cast<uint8_t>(m.label[0]), 0x1F);
            ExpectText(labelCol + 1, labelRow, m.label + 1, 0x4F);
            const int labelEnd = labelCol + static_cast<int>(std::strlen(m.label));
            for (int row = top; row < top + height; ++row) {
                for (int col = 64; col <= 74; ++col) {
                    if (row == labelRow && col >= labelCol && col < labelEnd) continue;
                    ExpectCell(col, row, 0xDB, 0x14);  // the red face
                }
            }
            ExpectCell(75, top, 0xDC, 0x10);  // the raised shadow
            ExpectCell(64, top + height, ' ', 0x10);
            ExpectText(65, top + height, std::string(11, '\xDF'), 0x10);
        }

        // Chain order is not screen order: Display comes second.
        const char* const chain[] = {"Sort", "Display", "Update", "Print", "Help", "Quit"};
        const int16_t ids[] = {10, 11, 15, 12, 13, 14};
        ASSERT_EQ(MenuChain, &MenuButtons[0]);
        const Button* b = MenuChain;
        for (int n = 0; n < 6; ++n) {
            ASSERT_NE(b, nullptr);
            EXPECT_STREQ(b->Label(), chain[n]);
            EXPECT_EQ(b->Id(), ids[n]);
            EXPECT_EQ(b->X(), 64);
            EXPECT_EQ(b->Width(), 11);
            EXPECT_EQ(b->Height(), tall ? 3 : 1);
            b = b->Next();
        }
        EXPECT_EQ(b, nullptr);
        // The declaration order of the six objects.
        const char* const declared[] = {"Sort", "Display", "Update", "Print", "Quit", "Help"};
        for (int n = 0; n < 6; ++n) EXPECT_STREQ(MenuButtons[n].Label(), declared[n]);
        TearDown();
    }
}

// "Display": close the three windows, change the height, draw again; the
// menu and table windows follow, the chain still starts at Sort.
TEST_F(ConsoleScreen, RedrawAfterAHeightChangeFollowsTheNewHeight) {
    Start(50);
    TheMouse.Hide();
    for (int n = 0; n < 3; ++n) CloseWindow();
    EXPECT_EQ(WindowStackDepth(), 0);
    TextMode(ModeC80);
    DrawBanner();
    SetCursorType(NoCursor);
    DrawMenuBar();
    EXPECT_EQ(ScreenRows, 25);
    EXPECT_EQ(MenuChain, &MenuButtons[0]);
    EXPECT_EQ(MenuButtons[0].Y(), 9);
    ExpectBox(60, 7, 79, 24, Single, 0x1E);
    ExpectBox(1, 7, 58, 24, Single, 0x1F);
    EXPECT_EQ(MouseDriver::ShowCounter(), 0);
}

// The console as the entry point starts it, then the loop's first drawing:
// every part of the screen in place, on both heights.
TEST_F(ConsoleScreen, WholeStartScreenWithTableAndStatusLine) {
    for (int rows : {25, 50}) {
        SCOPED_TRACE(rows);
        Start(rows);
        quentar::testing::WriteAll(dir_ / "FILE", std::string(3000, 'a'));
        SetRecordCount(1);
        SetRecordName(1, "SRC");
        SetSize(1, 0, 1234);
        SetDate(0, {93, 29, 9});
        TopIndex = 1;
        DrawTable(0);
        // The loop's figures, with a free space of the test's own.
        StatusFigures figures = GatherStatusFigures();
        figures.freeKnown = true;
        figures.freeBytes = 81234567ull << 10;
        DrawStatusLine(figures);

        ExpectText(2, 8, " Directory   (1) 09-29-93", 0x1E);
        ExpectText(2, 9, std::string(55, '-'), 0x1E);
        ExpectText(2, 10, " SRC             1,234K", 0x1F);
        ExpectText(2, 11, std::string(54, ' '), 0x1F);
        EXPECT_EQ(figures.currentDirBytes, 3000u);
        EXPECT_EQ(figures.subdirK, 1234);
        EXPECT_EQ(RowText(rows), StatusRowText(figures));
        for (int col = 1; col <= 80; ++col) EXPECT_EQ(CellAttr(col, rows), 3);
        EXPECT_EQ(MouseDriver::ShowCounter(), 0);
        EXPECT_EQ(RowText(3, 35, 41), "Quentar");
        TearDown();
    }
}

}  // namespace
