// Buttons on the headless console: every cell of the raised and pressed
// looks, the caller's state kept, the press animation, the hit tests.
#include "tui/button.h"

#include <gtest/gtest.h>

#include <string>

#include "support/console_guard.h"
#include "support/screen_capture.h"
#include "tui/console.h"
#include "tui/mouse.h"

namespace quentar {
namespace {

// Raw cell bytes as the screen buffer holds them, compared directly with what CellChar and
// CapturedFrame::Char return.
constexpr uint8_t Block = 0xDB, LowerHalf = 0xDC, UpperHalf = 0xDF;

// Each test starts from a caller state that differs from what a button uses for itself, so a draw
// that forgets to restore the window, colours or cursor shows up in ExpectCallerStateKept. The
// numbers there mirror those in SetUp, so change both together.
class ButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend_.Start(25);
        TheMouse.Reset();
        // A caller with a window, colours and cursor of its own.
        SetWindow(5, 5, 60, 20);
        TextColor(2);
        TextBackground(3);
        GotoXY(4, 3);
    }
    void TearDown() override {
        backend_.Stop();
        TheMouse.Reset();
    }
    static void ExpectCallerStateKept() {
        const TextState s = GetTextState();
        EXPECT_EQ(s.winleft, 5);
        EXPECT_EQ(s.wintop, 5);
        EXPECT_EQ(s.winright, 60);
        EXPECT_EQ(s.winbottom, 20);
        // Background 3 in the high half and foreground 2 in the low half, as SetUp chose them: 3 *
        // 16 + 2 = 0x32.
        EXPECT_EQ(s.attribute, 0x32);
        // The cursor position is relative to the window, so these are the arguments of SetUp's
        // GotoXY, not screen coordinates.
        EXPECT_EQ(WhereX(), 4);
        EXPECT_EQ(WhereY(), 3);
    }
    static void ExpectCell(int col, int row, uint8_t ch, uint8_t attr) {
        EXPECT_EQ(CellChar(col, row), ch) << "(" << col << "," << row << ")";
        EXPECT_EQ(CellAttr(col, row), attr) << "(" << col << "," << row << ")";
    }

    // Dot calls such as Start and Stop go to the guard; arrow calls reach the CaptureBackend
    // inside it, with its frames and scripted mouse events.
    testing::ConsoleGuard<CaptureBackend> backend_;
};

// Attributes: face red on the caller's cyan 0x34, hot key white on blue
// 0x1F, label white on red 0x4F, shadow black on blue 0x10.
TEST_F(ButtonTest, SortMenuButtonRaisedAndPressed) {
    Button sort;
    // The place is in screen coordinates: column 64 lies outside the caller's window, which ends
    // at 60. The face covers columns 64 to 74 and rows 10 to 12. The label starts at 64 + 11/2 -
    // 4/2 = 67 with whole-number division, on the middle row 11.
    sort.Setup(64, 10, 11, 3, "Sort", 10);
    ExpectCallerStateKept();
    for (int row = 10; row <= 12; ++row)
        for (int col = 64; col <= 74; ++col) {
            // The four label cells have their own characters and colours and are checked below.
            if (row == 11 && col >= 67 && col <= 70) continue;
            ExpectCell(col, row, Block, 0x34);
        }
    ExpectCell(67, 11, 'S', 0x1F);
    EXPECT_EQ(RowText(11, 68, 70), "ort");
    for (int col = 68; col <= 70; ++col) EXPECT_EQ(CellAttr(col, 11), 0x4F);
    // The shadow column begins with a half block, so the shadow starts half a cell below the top
    // of the face.
    ExpectCell(75, 10, LowerHalf, 0x10);
    ExpectCell(75, 11, Block, 0x10);
    ExpectCell(75, 12, Block, 0x10);
    EXPECT_EQ(CellChar(64, 13), ' ');
    // A blank shows no foreground, so only the background bits are compared.
    EXPECT_EQ(CellAttr(64, 13) & 0x70, 0x10);
    for (int col = 65; col <= 75; ++col) ExpectCell(col, 13, UpperHalf, 0x10);

    sort.DrawPressed();
    ExpectCallerStateKept();
    // Pressing moves face and label one column right. The face now covers 65 to 75, over the old
    // shadow column, and column 64 is blanked.
    for (int row = 10; row <= 12; ++row) {
        EXPECT_EQ(CellChar(64, row), ' ');
        EXPECT_EQ(CellAttr(64, row) & 0x70, 0x30) << "the caller's background";
        for (int col = 65; col <= 75; ++col) {
            if (row == 11 && col >= 68 && col <= 71) continue;
            ExpectCell(col, row, Block, 0x34);
        }
    }
    ExpectCell(68, 11, 'S', 0x1F);
    EXPECT_EQ(RowText(11, 69, 71), "ort");
    // The shadow row is blanked along its whole width, from 64 to 75.
    for (int col = 64; col <= 75; ++col) {
        EXPECT_EQ(CellChar(col, 13), ' ') << col;
        EXPECT_EQ(CellAttr(col, 13) & 0x70, 0x10) << col;
    }

    sort.DrawRaised();
    ExpectCell(67, 11, 'S', 0x1F);
    ExpectCell(64, 10, Block, 0x34);
    ExpectCell(75, 10, LowerHalf, 0x10);
}

TEST_F(ButtonTest, OneRowDialogButtonRaisedAndPressed) {
    Button yes;
    // With an odd label length the halves round down: 28 + 10/2 - 3/2 = 32. A face one row high
    // has only the half block in its shadow column.
    yes.Setup(28, 14, 10, 1, "Yes", 1);
    for (int col = 28; col <= 37; ++col)
        if (col < 32 || col > 34) ExpectCell(col, 14, Block, 0x34);
    ExpectCell(32, 14, 'Y', 0x1F);
    EXPECT_EQ(RowText(14, 33, 34), "es");
    ExpectCell(38, 14, LowerHalf, 0x10);
    ExpectCell(38, 15, UpperHalf, 0x10);
    EXPECT_EQ(CellChar(28, 15), ' ');
    for (int col = 29; col <= 38; ++col) ExpectCell(col, 15, UpperHalf, 0x10);
    ExpectCallerStateKept();

    yes.DrawPressed();
    EXPECT_EQ(CellChar(28, 14), ' ');
    ExpectCell(33, 14, 'Y', 0x1F);
    // The moved face takes over the cell that held the shadow's half block.
    ExpectCell(38, 14, Block, 0x34);
    for (int col = 28; col <= 38; ++col) EXPECT_EQ(CellChar(col, 15), ' ') << col;
    ExpectCallerStateKept();
}

TEST_F(ButtonTest, LabelWiderThanTheFaceIsNotClipped) {
    Button b;
    b.Setup(10, 5, 4, 1, "Longer", 1);  // label from column 10 + 2 - 3
    ExpectCell(9, 5, 'L', 0x1F);
    EXPECT_EQ(RowText(5, 10, 13), "onge");
    EXPECT_EQ(CellAttr(13, 5), 0x4F);
    ExpectCell(14, 5, LowerHalf, 0x10);  // 'r' fell on the shadow column
}

TEST_F(ButtonTest, HitTestByPositionAndByKey) {
    Button sort;
    sort.Setup(64, 10, 11, 3, "Sort", 10);
    const struct {
        char key;
        int column, row;
        int expect;
    } cases[] = {
        {0, 64, 10, 10},  {0, 74, 12, 10},  // first and last face cell
        {0, 75, 10, 0},   {0, 75, 12, 0},   // shadow column
        {0, 64, 13, 0},   {0, 63, 10, 0},   // shadow row, left of the face
        {0, 70, 9, 0},                       // above
        {'S', 0, 0, 10},  {'s', 0, 0, 0},   {'o', 0, 0, 0},
        {'S', 0, 11, 10}, {'S', 66, 0, 10}, // one coordinate zero: a key test
        {'S', 1, 1, 0},                      // both nonzero: a position test
        {0, 0, 0, 0},
    };
    // A hit returns the number given to Setup, here 10, and a miss returns 0. The key must equal
    // the label's first letter exactly, so a caller has to pass capitals.
    for (const auto& c : cases)
        EXPECT_EQ(sort.HitTest(c.key, static_cast<int16_t>(c.column), static_cast<int16_t>(c.row)), c.expect)
            << "key " << int(c.key) << " at (" << c.column << "," << c.row << ")";
}

TEST_F(ButtonTest, SettingUpAgainReplacesLabelAndPlace) {
    Button b;
    b.Setup(10, 3, 10, 1, "First", 5);
    b.Setup(40, 8, 11, 3, "Second", 6);
    EXPECT_STREQ(b.Label(), "Second");
    EXPECT_EQ(b.HitTest('F', 0, 0), 0);
    EXPECT_EQ(b.HitTest('S', 0, 0), 6);
    EXPECT_EQ(b.HitTest(0, 10, 3), 0);
    // The far corner of the new face: 40 + 11 - 1 = 50 and 8 + 3 - 1 = 10.
    EXPECT_EQ(b.HitTest(0, 50, 10), 6);
    EXPECT_EQ(CellChar(13, 3), 'F') << "the old picture stays";
    EXPECT_EQ(CellChar(42, 9), 'S');
}

TEST_F(ButtonTest, KeyboardPressShowsThePressedLookForAHundredMilliseconds) {
    Button sort;
    sort.Setup(64, 10, 11, 3, "Sort", 10);
    const uint64_t start = NowMs();
    // Drops the frames captured so far, so that front() below is the first one Press shows.
    backend_->frames.clear();
    EXPECT_EQ(sort.Press(), 0);
    EXPECT_EQ(NowMs() - start, 100u);
    ASSERT_FALSE(backend_->frames.empty());
    const CapturedFrame& held = backend_->frames.front();
    // The pressed look must be on screen before any of the waiting begins.
    EXPECT_EQ(held.at, start);
    EXPECT_EQ(held.Char(68, 11), 'S');
    EXPECT_EQ(held.Char(64, 10), ' ');
    EXPECT_EQ(CellChar(67, 11), 'S');
    EXPECT_EQ(CellChar(64, 10), Block);
    ExpectCallerStateKept();
}

TEST_F(ButtonTest, MousePressHoldsUntilEveryButtonIsReleased) {
    ASSERT_TRUE(TheMouse.IsPresent());
    TheMouse.Show();
    Button sort;
    sort.Setup(64, 10, 11, 3, "Sort", 10);
    const uint64_t start = NowMs();
    // The third argument is the mask of buttons held: 1 left, 2 right, 3 both. At 400 ms the left
    // button is up but the right still holds, so only the 0 at 700 ms may end the press.
    backend_->PushMouse(66, 11, 1, start);
    backend_->PushMouse(66, 11, 3, start + 200);  // right joins in
    backend_->PushMouse(67, 11, 2, start + 400);  // left lets go
    backend_->PushMouse(67, 11, 0, start + 700);
    sort.Press();
    EXPECT_GE(NowMs(), start + 700);
    // Every frame shown while any button was down has the pressed look.
    int heldFrames = 0;
    for (const CapturedFrame& f : backend_->frames)
        if (f.at >= start && f.at < start + 700) {
            ++heldFrames;
            EXPECT_EQ(f.Char(68, 11), 'S') << "at " << f.at - start;
            EXPECT_EQ(f.Char(64, 10), ' ') << "at " << f.at - start;
        }
    // Without this count the loop above would pass even if no frame had been captured.
    EXPECT_GE(heldFrames, 2);  // the press, and the pointer moving at 400
    EXPECT_EQ(CellChar(67, 11), 'S');
    EXPECT_EQ(MouseDriver::ShowCounter(), 0);
    EXPECT_TRUE(TheMouse.IsVisible());
    ExpectCallerStateKept();
}

// Drawing hides the pointer only when it is shown, and balances what it hides.
TEST_F(ButtonTest, DrawingBalancesThePointer) {
    Button b;
    b.Setup(10, 3, 10, 1, "Ok", 1);
    EXPECT_EQ(MouseDriver::ShowCounter(), -2);
    EXPECT_FALSE(TheMouse.IsVisible());
    TheMouse.Show();
    b.DrawPressed();
    b.DrawRaised();
    // A hide without its matching show in either draw would leave the counter below 0 and the
    // pointer hidden.
    EXPECT_EQ(MouseDriver::ShowCounter(), 0);
    EXPECT_TRUE(TheMouse.IsVisible());
}

}  // namespace
}  // namespace quentar
