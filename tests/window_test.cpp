// The window stack on the headless console: step rectangles, frames,
// shadows, titles, closing back to the caller's screen, and the failures.
#include "tui/window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/console_guard.h"
#include "support/screen_capture.h"
#include "tui/console.h"
#include "tui/mouse.h"

namespace quentar {
namespace {

// Corners in the screen's 1-based columns and rows, both ends included. The defaulted equality
// lets EXPECT_EQ compare whole rectangles in one go, and the operator below lets a failure print
// them.
struct Rect {
    int l, t, r, b;
    bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << "(" << r.l << "," << r.t << ")-(" << r.r << "," << r.b << ")";
}

class WindowTest : public ::testing::Test {
protected:
    // Starts a 25-row console for each test; the expected cuts at row 25 and the full window
    // (1,1)-(80,25) depend on it.
    void SetUp() override { backend_.Start(25); }
    // The window stack and AnimationSteps are shared by all tests in the process, so a window left
    // open or a changed step count would disturb the next one. The step count goes back to 4, the
    // number on which the tests that don't set their own rely.
    void TearDown() override {
        EXPECT_EQ(WindowStackDepth(), 0) << "a test left a window open";
        AnimationSteps = 4;
        backend_.Stop();
    }

    // Pops the topmost window's records and hands them back in step order.
    static std::vector<SavedWindow> TakeWindow() {
        // One record is taken for each animation step, so AnimationSteps must still hold the value
        // the window was opened with, and it must not be negative, as the cast would turn it into
        // a huge size.
        std::vector<SavedWindow> steps(static_cast<size_t>(AnimationSteps));
        // The stack gives up the last step first, so the vector is filled from its end: with four
        // steps, the first pop lands in steps[3].
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) *it = PopSavedWindow();
        return steps;
    }
    static void PutBack(const std::vector<SavedWindow>& steps) {
        // Pushed in step order, the last step is on top again, as CloseWindow needs it. A failed
        // ASSERT leaves this helper, not the test that called it.
        for (const SavedWindow& s : steps) ASSERT_EQ(PushSavedWindow(s), 0);
    }
    static Rect ActiveWindow() {
        const TextState s = GetTextState();
        return {s.winleft, s.wintop, s.winright, s.winbottom};
    }
    // Every cell gets its own character and attribute, so that a misplaced
    // restore cannot go unnoticed.
    static void FillPattern() {
        for (int row = 1; row <= ScreenHeight(); ++row)
            for (int col = 1; col <= ScreenCols; ++col) {
                // Text memory holds two bytes a cell, the character and then its attribute, and
                // 160 bytes a row: column 3 of row 2 starts at 160 + 4 = 164.
                const auto offset = static_cast<uint16_t>((row - 1) * 160 + (col - 1) * 2);
                PokeByte(0xB800, offset, static_cast<uint8_t>('A' + (col + row) % 26));
                // The mask keeps bit 7, the blink bit, clear. Column 10 of row 16 gets 70 + 48 =
                // 118, which is 0x76.
                PokeByte(0xB800, offset + 1, static_cast<uint8_t>((col * 7 + row * 3) & 0x7F));
            }
    }

    testing::ConsoleGuard<CaptureBackend> backend_;
};

TEST_F(WindowTest, StepsGrowOutOfTheCentreAndEachRecordsThePreviousState) {
    // The steps are whole footprints, shadow included; the interior is what the text window must
    // be at the end.
    struct Case {
        uint8_t left, top, right, bottom;
        std::vector<Rect> steps;
        Rect interior;
    };
    // Both windows are centred on column 41. The step columns fit 41 minus and plus the full width
    // divided by 5, 4, 3 and 2, rounded down: a width of 62 gives 12, 15, 20 and 31, so the first
    // step spans 29 to 53. The early steps are three rows deep from top to bottom edge, 12 to 15,
    // which leaves one row of interior.
    const Case cases[] = {
        {10, 10, 70, 14, {{29, 12, 53, 15}, {26, 12, 56, 15}, {21, 11, 61, 15}, {10, 10, 72, 16}}, {11, 11, 70, 14}},
        {25, 10, 55, 15, {{35, 12, 47, 15}, {33, 12, 49, 15}, {31, 11, 51, 15}, {25, 10, 57, 17}}, {26, 11, 55, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "OpenWindow(" << c.left << "," << c.top << "," << c.right << ","
                                          << c.bottom << ")");
        // The caller's window, colours and cursor all differ from the defaults and from those of
        // the new window, so a first record that saved the wrong state shows up. The cursor is set
        // last and counts from the window's corner, not the screen's.
        SetWindow(3, 4, 60, 20);
        TextColor(2);
        TextBackground(1);
        GotoXY(5, 6);
        const uint64_t before = backend_->slept;
        ASSERT_EQ(OpenWindow(c.left, c.top, c.right, c.bottom, 2, 15, 4, "ERROR"), 0);
        // One delay for each of the four steps, the last included; the backend adds up the time
        // asked for.
        EXPECT_EQ(backend_->slept - before, 4u * AnimationDelay);
        EXPECT_EQ(ActiveWindow(), c.interior);
        EXPECT_EQ(WhereX(), 1);
        EXPECT_EQ(WhereY(), 1);
        // The attribute is background times 16 plus foreground: 4 * 16 + 15 = 0x4F.
        EXPECT_EQ(GetTextState().attribute, 0x4F);
        ASSERT_EQ(WindowStackDepth(), 4);

        // Taking the records off is the way to look at them; they have to go back before
        // CloseWindow, which restores the screen from them.
        const std::vector<SavedWindow> steps = TakeWindow();
        for (size_t i = 0; i < steps.size(); ++i) {
            const SavedWindow& s = steps[i];
            // Each record's cell rectangle is the footprint of its own step, while its window,
            // colours and cursor belong to the state before that step. The two halves are
            // therefore compared with different entries of the table.
            EXPECT_EQ((Rect{s.cellleft, s.celltop, s.cellright, s.cellbottom}), c.steps[i]) << "step " << i;
            // The first record holds the caller's state, each later one the
            // interior, colours and home cursor of the step before it.
            const Rect expectWindow = i == 0 ? Rect{3, 4, 60, 20}
                                             : Rect{c.steps[i - 1].l + 1, c.steps[i - 1].t + 1,
                                                    c.steps[i - 1].r - 2, c.steps[i - 1].b - 2};
            EXPECT_EQ((Rect{s.winleft, s.wintop, s.winright, s.winbottom}), expectWindow) << "step " << i;
            EXPECT_EQ(s.attribute, i == 0 ? 0x12 : 0x4F) << "step " << i;
            EXPECT_EQ(s.curx, i == 0 ? 5 : 1) << "step " << i;
            EXPECT_EQ(s.cury, i == 0 ? 6 : 1) << "step " << i;
        }
        PutBack(steps);
        EXPECT_EQ(CloseWindow(), 0);
    }
}

TEST_F(WindowTest, ErrorBoxFrameTitleAndShadow) {
    FillPattern();
    const CapturedFrame under = SnapshotScreen();
    ASSERT_EQ(OpenWindow(10, 10, 70, 14, 2, 15, 4, "ERROR"), 0);

    // The request names the last interior cell, 70,14, so the frame stands one further out, at
    // 71,15. Style 2 draws double lines, checked here by their codes in the PC character set.
    EXPECT_EQ(CellChar(10, 10), 0xC9);
    EXPECT_EQ(CellChar(71, 10), 0xBB);
    EXPECT_EQ(CellChar(10, 15), 0xC8);
    EXPECT_EQ(CellChar(71, 15), 0xBC);
    for (int col = 11; col <= 70; ++col) {
        // Columns 38 to 44 carry the title with a blank on each side: 10 + 62 / 2 - (5 + 2) / 2 =
        // 38, then seven cells.
        if (col < 38 || col > 44) {
            EXPECT_EQ(CellChar(col, 10), 0xCD) << col;
        }
        EXPECT_EQ(CellChar(col, 15), 0xCD) << col;
    }
    for (int row = 11; row <= 14; ++row) {
        EXPECT_EQ(CellChar(10, row), 0xBA) << row;
        EXPECT_EQ(CellChar(71, row), 0xBA) << row;
    }
    EXPECT_EQ(RowText(10, 38, 44), " ERROR ");
    for (int row = 10; row <= 15; ++row)
        for (int col = 10; col <= 71; ++col) {
            EXPECT_EQ(CellAttr(col, row), 0x4F) << col << "," << row;
            if (row > 10 && row < 15 && col > 10 && col < 71) {
                EXPECT_EQ(CellChar(col, row), ' ');
            }
        }

    // The shadow darkens the attributes and keeps the characters.
    for (int col = 11; col <= 72; ++col) {
        EXPECT_EQ(CellAttr(col, 16), 0x08) << col;
        EXPECT_EQ(CellChar(col, 16), under.Char(col, 16)) << col;
    }
    for (int row = 11; row <= 16; ++row) {
        EXPECT_EQ(CellAttr(72, row), 0x08) << row;
        EXPECT_EQ(CellChar(72, row), under.Char(72, row)) << row;
    }
    // Cells just outside the footprint are untouched.
    for (const auto& [col, row] : {std::pair{10, 16}, {72, 10}, {73, 12}, {40, 17}, {9, 12}, {40, 9}}) {
        EXPECT_EQ(CellChar(col, row), under.Char(col, row)) << col << "," << row;
        EXPECT_EQ(CellAttr(col, row), under.Attr(col, row)) << col << "," << row;
    }
    EXPECT_EQ(CloseWindow(), 0);
}

TEST_F(WindowTest, WindowAtTheScreenEdgeIsCutToTheScreen) {
    FillPattern();
    const CapturedFrame under = SnapshotScreen();
    // Uncut, the frame would reach column 80 and row 26, with the shadow at 81 and 27. The
    // footprint is cut to 80 and 25 and the shadow stays inside it, so the frame ends at 79,24 and
    // the interior at 78,23.
    ASSERT_EQ(OpenWindow(60, 7, 79, 25, 1, 14, 1, ""), 0);
    EXPECT_EQ(ActiveWindow(), (Rect{61, 8, 78, 23}));
    EXPECT_EQ(CellChar(60, 7), 0xDA);
    EXPECT_EQ(CellChar(79, 7), 0xBF);
    EXPECT_EQ(CellChar(60, 24), 0xC0);
    EXPECT_EQ(CellChar(79, 24), 0xD9);
    for (int col = 61; col <= 78; ++col) {
        EXPECT_EQ(CellChar(col, 7), 0xC4) << col;  // no title on an empty one
        EXPECT_EQ(CellChar(col, 24), 0xC4) << col;
    }
    for (int row = 8; row <= 23; ++row) {
        EXPECT_EQ(CellChar(60, row), 0xB3) << row;
        EXPECT_EQ(CellChar(79, row), 0xB3) << row;
    }
    EXPECT_EQ(CellAttr(70, 15), 0x1E);
    for (int row = 8; row <= 25; ++row) EXPECT_EQ(CellAttr(80, row), 0x08) << row;
    for (int col = 61; col <= 79; ++col) EXPECT_EQ(CellAttr(col, 25), 0x08) << col;
    // The shadow starts one row below the top and one column right of the left edge, even on a cut
    // window, so these two cells keep the pattern.
    EXPECT_EQ(CellAttr(80, 7), under.Attr(80, 7));
    EXPECT_EQ(CellAttr(60, 25), under.Attr(60, 25));
    EXPECT_EQ(CloseWindow(), 0);
    EXPECT_EQ(SnapshotScreen().cells, under.cells);
}

TEST_F(WindowTest, NarrowOrLowRequestGetsThreeCellsOfInterior) {
    // The right and bottom are raised to at least the left and top plus 3. For 10,5,8,3 that gives
    // 13 and 8, so the interior is (11,6)-(13,8); each direction is raised on its own.
    const struct {
        uint8_t left, top, right, bottom;
        Rect interior;
    } cases[] = {
        {10, 5, 10, 12, {11, 6, 13, 12}},   // zero width
        {10, 5, 12, 12, {11, 6, 13, 12}},   // two wide
        {10, 5, 30, 6, {11, 6, 30, 8}},     // one row high
        {10, 5, 8, 3, {11, 6, 13, 8}},      // both inverted
        {10, 5, 13, 8, {11, 6, 13, 8}},     // exactly three: unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.left << "," << c.top << "," << c.right << "," << c.bottom);
        ASSERT_EQ(OpenWindow(c.left, c.top, c.right, c.bottom, 1, 15, 1, ""), 0);
        EXPECT_EQ(ActiveWindow(), c.interior);
        EXPECT_EQ(CloseWindow(), 0);
    }
}

TEST_F(WindowTest, StylesWithoutFrameStillShadowAndTitle) {
    FillPattern();
    const CapturedFrame under = SnapshotScreen();
    ASSERT_EQ(OpenWindow(20, 5, 50, 12, 5, 0, 3, "Sort"), 0);
    const CapturedFrame style5 = SnapshotScreen();
    // The first window has to be closed before the second opens, so that both stand on the same
    // pattern and their screens can be compared cell by cell.
    EXPECT_EQ(CloseWindow(), 0);
    ASSERT_EQ(OpenWindow(20, 5, 50, 12, 0, 0, 3, "Sort"), 0);
    const CapturedFrame style0 = SnapshotScreen();
    EXPECT_EQ(CloseWindow(), 0);
    EXPECT_EQ(style5.cells, style0.cells);

    // Frame (20,5)-(51,13): its cells blank in the window colours.
    for (int col = 20; col <= 51; ++col)
        for (int row : {5, 13}) {
            // The title covers these six cells of the top row; the rest of the frame's place must
            // be blank.
            if (row == 5 && col >= 33 && col <= 38) continue;
            EXPECT_EQ(style5.Char(col, row), ' ') << col << "," << row;
            EXPECT_EQ(style5.Attr(col, row), 0x30) << col << "," << row;
        }
    // L + (R - L) / 2 - (4 + 2) / 2 = 20 + 16 - 3.
    std::string title;
    for (int col = 33; col <= 38; ++col) title += static_cast<char>(style5.Char(col, 5));
    EXPECT_EQ(title, " Sort ");
    // The footprint ends at 52,14, one cell beyond the frame's corner at 51,13. Leaving out the
    // frame moves neither the shadow nor the title.
    EXPECT_EQ(style5.Attr(52, 14), 0x08);
    EXPECT_EQ(style5.Char(52, 14), under.Char(52, 14));
    EXPECT_EQ(style5.Attr(21, 14), 0x08);
}

TEST_F(WindowTest, TitleIsCentredOrLeftOutWhenItDoesNotFit) {
    // L and R are the edges of the footprint, so R is the requested right plus 2. A title is drawn
    // when half its length with two blanks is less than half the width: for 10 to 18, half the
    // width is 5, so six letters (4) fit and eight (5) do not.
    const struct {
        uint8_t left, right;
        const char* title;
        int column;  // 0: not drawn
    } cases[] = {
        {4, 76, "Help", 38},        // L 4, R 78: 4 + 37 - 3
        {10, 70, "ERROR", 38},      // the error box
        {10, 18, "abcdef", 11},     // R - L = 10: 10 + 5 - 4
        {10, 18, "abcdefgh", 0},    // (R - L) / 2 = (8 + 2) / 2: left out
        {10, 18, "a much longer title than the window", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_EQ(OpenWindow(c.left, 3, c.right, 10, 2, 15, 1, c.title), 0);
        const std::string top = RowText(3, c.left, c.right + 1);
        // The frame runs from left to right + 1, which is right - left + 2 cells: 10 for the
        // request 10 to 18.
        std::string framed(static_cast<size_t>(c.right - c.left + 2), '\xCD');
        framed.front() = '\xC9';
        framed.back() = '\xBB';
        if (c.column == 0) {
            EXPECT_EQ(top, framed);
        } else {
            const std::string shown = std::string(" ") + c.title + " ";
            EXPECT_EQ(RowText(3, c.column, c.column + static_cast<int>(shown.size()) - 1), shown);
            // The cell before the title must still be frame. For "abcdef" the title starts at
            // column 11, so that cell is the corner itself.
            EXPECT_EQ(CellChar(c.column - 1, 3), c.column - 1 == c.left ? 0xC9 : 0xCD);
        }
        EXPECT_EQ(CloseWindow(), 0);
    }
}

TEST_F(WindowTest, ClosingRestoresScreenWindowCursorAndColoursButNotBlink) {
    FillPattern();
    SetWindow(5, 3, 70, 20);
    // Adding 128 sets the blink bit, so the attribute in force before opening is 0xAE; closing
    // brings back 0x2E.
    TextColor(14 + 128);
    TextBackground(2);
    GotoXY(7, 4);
    const CapturedFrame under = SnapshotScreen();

    ASSERT_EQ(OpenWindow(10, 5, 60, 15, 1, 15, 1, "Outer"), 0);
    CPrintf("printing into the outer window\n\r%d", 42);
    // The cursor is moved off the place where printing left it, so that the position 3,2 checked
    // after the inner window closes can have come from that window's first record.
    GotoXY(3, 2);
    const CapturedFrame outer = SnapshotScreen();
    const TextState outerState = GetTextState();

    ASSERT_EQ(OpenWindow(30, 8, 75, 22, 2, 15, 4, "Inner"), 0);
    // The text dirties cells the inner window shares with the outer one, and moves the cursor, so
    // closing has something to undo beyond the frame. The stack holds 8 records at this point,
    // four for each window, and one CloseWindow takes four.
    CPrintf("inner text that wraps around the right edge of the inner window, twice over");
    EXPECT_EQ(WindowStackDepth(), 8);
    EXPECT_EQ(CloseWindow(), 0);
    EXPECT_EQ(SnapshotScreen().cells, outer.cells);
    const TextState back = GetTextState();
    EXPECT_EQ((Rect{back.winleft, back.wintop, back.winright, back.winbottom}),
              (Rect{outerState.winleft, outerState.wintop, outerState.winright, outerState.winbottom}));
    EXPECT_EQ(back.attribute, outerState.attribute);
    EXPECT_EQ(WhereX(), 3);
    EXPECT_EQ(WhereY(), 2);

    EXPECT_EQ(CloseWindow(), 0);
    EXPECT_EQ(SnapshotScreen().cells, under.cells);
    EXPECT_EQ(ActiveWindow(), (Rect{5, 3, 70, 20}));
    EXPECT_EQ(WhereX(), 7);
    EXPECT_EQ(WhereY(), 4);
    EXPECT_EQ(GetTextState().attribute, 0x2E);  // yellow on green, blink dropped
}

TEST_F(WindowTest, CloseWithNothingOpenReportsAtTheTopLeft) {
    // A small window away from the corner shows that the report is placed on the whole screen: the
    // text is read from screen row 2, and the full window is active afterwards.
    SetWindow(20, 10, 40, 15);
    EXPECT_EQ(CloseWindow(), 1);
    EXPECT_EQ(RowText(2, 1, 68), "No more windows to close...Error restoring screen...no more screens?");
    EXPECT_EQ(ActiveWindow(), (Rect{1, 1, 80, 25}));
}

TEST_F(WindowTest, RectangleOffTheScreenIsRefused) {
    ASSERT_EQ(OpenWindow(10, 5, 40, 12, 1, 15, 1, ""), 0);
    const Rect interior = ActiveWindow();
    // Column 85 lies beyond the 80 columns, so there is nothing to cut down to. The refusal
    // returns 1 and the depth stays at the outer window's 4.
    EXPECT_EQ(OpenWindow(85, 5, 90, 10, 1, 15, 1, ""), 1);
    EXPECT_EQ(RowText(1, 1, 45), "Error with coordinates..could not open window");
    EXPECT_EQ(WindowStackDepth(), 4);
    // The report landed outside the open window's interior, so the test sets that interior again
    // itself before closing, rather than count on the text window the refusal leaves.
    SetWindow(interior.l, interior.t, interior.r, interior.b);
    EXPECT_EQ(CloseWindow(), 0);
}

TEST_F(WindowTest, StepSettingBelowOneIsRaisedAndStored) {
    AnimationSteps = -3;
    FillPattern();
    const CapturedFrame under = SnapshotScreen();
    ASSERT_EQ(OpenWindow(25, 10, 55, 15, 1, 15, 1, ""), 0);
    // The raised value has to be stored, not just used, as TakeWindow sizes its vector from it.
    // With a single step, the one record covers the final footprint, shadow included.
    EXPECT_EQ(AnimationSteps, 1);
    ASSERT_EQ(WindowStackDepth(), 1);
    const std::vector<SavedWindow> steps = TakeWindow();
    EXPECT_EQ((Rect{steps[0].cellleft, steps[0].celltop, steps[0].cellright, steps[0].cellbottom}),
              (Rect{25, 10, 57, 17}));
    PutBack(steps);
    EXPECT_EQ(CloseWindow(), 0);
    EXPECT_EQ(SnapshotScreen().cells, under.cells);
}

// Windows cut down below 5 x 5 by the screen edge, and many steps, leave
// early steps without a valid interior; closing must still put every block
// back where it came from.
TEST_F(WindowTest, TinyWindowsAndManyStepsCloseBackExactly) {
    // The request 78,23,79,24 has three columns and three rows left on the screen, shadow
    // included, so its frame has no interior at all. The last two cases have ample room but many
    // steps.
    const struct {
        int steps;
        uint8_t left, top, right, bottom;
    } cases[] = {
        {4, 78, 23, 79, 24}, {4, 79, 1, 80, 25}, {4, 1, 24, 80, 25}, {4, 1, 1, 2, 2},
        {12, 10, 5, 40, 12}, {30, 2, 2, 70, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.steps << " steps, " << c.left << "," << c.top << "," << c.right
                                          << "," << c.bottom);
        AnimationSteps = static_cast<int16_t>(c.steps);
        FillPattern();
        SetWindow(2, 2, 50, 20);
        GotoXY(4, 5);
        const CapturedFrame under = SnapshotScreen();
        // The result is left unchecked; what matters is that each step pushed a record, however
        // small, since closing takes as many as AnimationSteps says.
        OpenWindow(c.left, c.top, c.right, c.bottom, 1, 15, 1, "T");
        EXPECT_EQ(WindowStackDepth(), c.steps);
        EXPECT_EQ(CloseWindow(), 0);
        EXPECT_EQ(WindowStackDepth(), 0);
        EXPECT_EQ(SnapshotScreen().cells, under.cells);
        EXPECT_EQ(ActiveWindow(), (Rect{2, 2, 50, 20}));
        EXPECT_EQ(WhereX(), 4);
        EXPECT_EQ(WhereY(), 5);
    }
}

TEST_F(WindowTest, MonochromeShadowGoesThroughTheMonochromeSegment) {
    // The BIOS keeps the video mode at 0040:0049, and mode 7 is monochrome text. Segment times 16
    // plus offset gives 0x449, so the next line reads the same byte through segment 0.
    PokeByte(0x40, 0x49, 7);
    ASSERT_EQ(PeekByte(0x0000, 0x0449), 7);
    ASSERT_EQ(OpenWindow(25, 10, 55, 15, 1, 15, 1, ""), 0);
    EXPECT_EQ(CellAttr(57, 12), 0x08);
    EXPECT_EQ(CellAttr(30, 17), 0x08);
    // Row 17 lies under the frame's bottom at row 16. The attribute of column 30 is at 16 * 160 +
    // 58 + 1 = 2619 in segment 0xB000.
    EXPECT_EQ(PeekByte(0xB000, (17 - 1) * 160 + (30 - 1) * 2 + 1), 0x08);
    EXPECT_EQ(CloseWindow(), 0);
    // Mode 3, colour text, comes back after closing, so that the window is opened and closed in
    // the same mode.
    PokeByte(0x40, 0x49, 3);
}

TEST_F(WindowTest, ShowErrorWaitsForOneKey) {
    FillPattern();
    const CapturedFrame under = SnapshotScreen();
    std::snprintf(ErrorText, ErrorTextBytes, "%s", "Cannot save file!\n\r Disk full");
    backend_->PushExtended(0x3B, 500);  // F1, a while later

    EXPECT_EQ(ShowError(), 0);
    // The backend keeps a frame for each key read. F1 arrives as a zero and then its scan code, so
    // the box reads twice; an ordinary key leaves one frame.
    ASSERT_EQ(backend_->keyFrames.size(), 2u);
    const CapturedFrame& box = backend_->keyFrames[0];
    std::string title, line1, line2;
    for (int col = 38; col <= 44; ++col) title += static_cast<char>(box.Char(col, 10));
    // The box puts a blank before the first line, which the message lacks; the second line brings
    // its own.
    for (int col = 11; col <= 28; ++col) line1 += static_cast<char>(box.Char(col, 11));
    for (int col = 11; col <= 20; ++col) line2 += static_cast<char>(box.Char(col, 12));
    EXPECT_EQ(title, " ERROR ");
    EXPECT_EQ(line1, " Cannot save file!");
    EXPECT_EQ(line2, " Disk full");
    EXPECT_EQ(box.Attr(11, 11), 0x4F);
    EXPECT_EQ(box.Attr(72, 16), 0x08);

    EXPECT_EQ(SnapshotScreen().cells, under.cells);
    EXPECT_FALSE(KbHit());
}

// The scan codes of these keys are the hot keys of menu buttons; the box
// takes the whole key, so the key that dismisses it chooses nothing after.
TEST_F(WindowTest, ShowErrorTakesAnExtendedKeyWhole) {
    const struct {
        const char* key;
        int scan;  // and the letter it would read as
    } cases[] = {{"PgDn (Q)", 0x51}, {"Down (P)", 0x50}, {"Up (H)", 0x48}, {"Delete (S)", 0x53}, {"Insert (R)", 0x52}};
    std::snprintf(ErrorText, ErrorTextBytes, "%s", "Cannot write the report");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        backend_->PushExtended(c.scan);
        // The plain key waits behind the extended one. If the box took just the leading zero, the
        // next read would return the scan code, 0x51 or 'Q' for PgDn, instead of 'x'.
        backend_->PushKey('x');
        EXPECT_EQ(ShowError(), 0);
        ASSERT_TRUE(KbHit());
        EXPECT_EQ(GetCh(), 'x');
    }
    ErrorText[0] = '\0';
}

// Lines wider than the box break between words, and go on behind a blank;
// a line of exactly the box's width takes one row; a word longer than a
// line is cut. The pointer, shown by the caller, is hidden while the box
// stands and shown again after it.
TEST_F(WindowTest, ShowErrorBreaksBetweenWordsWithThePointerHidden) {
    TheMouse.Reset();
    TheMouse.Show();
    // One blank and 59 letters make 60 characters, the width of columns 11 to 70. It lands on row
    // 14, the last of the interior.
    const std::string sixty = " " + std::string(59, 'w');
    std::snprintf(ErrorText, ErrorTextBytes, "%s\n\r%s\n\r%s", "Cannot print the report:",
                  " lp: Error - The printer or class does not exist and no default destination is set; see lpstat.",
                  sixty.c_str());
    backend_->PushKey(' ');
    EXPECT_EQ(ShowError(), 0);
    ASSERT_EQ(backend_->keyFrames.size(), 1u);
    const CapturedFrame& box = backend_->keyFrames[0];
    const auto row = [&](int r) {
        std::string text;
        for (int col = 11; col <= 70; ++col) text += static_cast<char>(box.Char(col, r));
        return text;
    };
    // The text must be no longer than 60 characters, or the unsigned subtraction wraps round.
    const auto padded = [](std::string text) { return text.append(60 - text.size(), ' '); };
    EXPECT_EQ(row(11), padded(" Cannot print the report:"));
    // This row holds 55 characters; " default" would make 63, so the break comes before it.
    EXPECT_EQ(row(12), padded(" lp: Error - The printer or class does not exist and no"));
    EXPECT_EQ(row(13), padded(" default destination is set; see lpstat."));
    EXPECT_EQ(row(14), sixty);
    EXPECT_EQ(box.pointerCol, 0) << "the pointer stood on the error box";
    EXPECT_TRUE(TheMouse.IsVisible());
    // The driver's counter is back at 0, its value while the pointer is shown, so the box's hiding
    // and showing balance and one Hide at the end is enough.
    EXPECT_EQ(MouseDriver::ShowCounter(), 0);

    // One word wider than the box: cut at the box's width.
    std::snprintf(ErrorText, ErrorTextBytes, "%s", std::string(70, 'x').c_str());
    backend_->PushKey(' ');
    EXPECT_EQ(ShowError(), 0);
    const CapturedFrame& cut = backend_->keyFrames[1];
    // The leading blank leaves room for 59 of the 70 letters, in columns 12 to 70. The other 11
    // follow on row 12 behind a new blank, in columns 12 to 22.
    EXPECT_EQ(cut.Char(70, 11), 'x');
    EXPECT_EQ(cut.Char(11, 11), ' ');
    EXPECT_EQ(cut.Char(11, 12), ' ');
    EXPECT_EQ(cut.Char(12, 12), 'x');
    EXPECT_EQ(cut.Char(22, 12), 'x');  // the other 11 of the 70
    EXPECT_EQ(cut.Char(23, 12), ' ');
    TheMouse.Hide();
    ErrorText[0] = '\0';
}

TEST_F(WindowTest, ShowErrorDoesNotReadPastAnUnterminatedMessage) {
    // No zero is left anywhere in the buffer, so ShowError has to stop at ErrorTextBytes by
    // itself. The test checks just the result; a read past the end would show up under a memory
    // checker.
    std::memset(ErrorText, 'x', ErrorTextBytes);
    backend_->PushKey(' ');
    EXPECT_EQ(ShowError(), 0);
    // An empty message is put back, as the buffer is shared with the other tests.
    ErrorText[0] = '\0';
}

}  // namespace
}  // namespace quentar
