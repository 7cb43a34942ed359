// The emulated mouse driver, the Mouse wrapper and WaitForCommand on the
// headless console: show counter, ranges and pixels, keys and clicks
// turned into commands.
#include "tui/mouse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "support/console_guard.h"
#include "support/screen_capture.h"
#include "tui/button.h"
#include "tui/console.h"

namespace quentar {
namespace {

class MouseTest : public ::testing::Test {
protected:
    void Start(bool mouse = true) {
        backend_.Start(25, mouse);
        TheMouse.Reset();
    }
    void SetUp() override { Start(); }
    void TearDown() override {
        backend_.Stop();
        TheMouse.Reset();
    }
    // The pointer cell as the console last presented it (0, 0 hidden).
    std::pair<int, int> PresentedPointer() {
        SetCursorType(NormalCursor);  // make sure there is something new to present
        SetCursorType(NoCursor);
        ConsolePresent();
        return {backend_->frames.back().pointerCol, backend_->frames.back().pointerRow};
    }

    testing::ConsoleGuard<CaptureBackend> backend_;
};

TEST_F(MouseTest, ShowsAndHidesAddUp) {
    EXPECT_TRUE(TheMouse.IsPresent());
    EXPECT_FALSE(TheMouse.IsVisible());
    EXPECT_EQ(MouseDriver::ShowCounter(), -2);
    backend_->PushMouse(12, 7, 0);

    const struct {
        void (Mouse::*op)();
        int counter;
        bool visible, pointer;
    } steps[] = {
        {&Mouse::Show, 0, true, true},    {&Mouse::Hide, -2, false, false},
        {&Mouse::Hide, -4, false, false}, {&Mouse::Show, -2, true, false},
        {&Mouse::Show, 0, true, true},    {&Mouse::Show, 0, true, true},  // never above 0
        {&Mouse::Hide, -2, false, false},
    };
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::Message() << "step " << ++n);
        (TheMouse.*s.op)();
        int16_t x, y;
        TheMouse.Read(x, y);
        EXPECT_EQ(MouseDriver::ShowCounter(), s.counter);
        EXPECT_EQ(TheMouse.IsVisible(), s.visible);
        EXPECT_EQ(PresentedPointer(), s.pointer ? std::pair(12, 7) : std::pair(0, 0));
    }
}

TEST_F(MouseTest, DriverFunctionsCountExactly) {
    EXPECT_NE(MouseDriver::Reset(), 0);
    EXPECT_EQ(MouseDriver::ShowCounter(), -1);
    MouseDriver::ShowPointer();
    EXPECT_EQ(MouseDriver::ShowCounter(), 0);
    MouseDriver::ShowPointer();
    EXPECT_EQ(MouseDriver::ShowCounter(), 0);
    MouseDriver::HidePointer();
    MouseDriver::HidePointer();
    EXPECT_EQ(MouseDriver::ShowCounter(), -2);
    TheMouse.Reset();
}

TEST_F(MouseTest, WithoutADriverEverythingIsKeyboard) {
    for (bool backend : {false, true}) {
        SCOPED_TRACE(backend ? "terminal without a mouse" : "no console at all (batch mode)");
        ConsoleStop();
        if (backend) Start(false);
        TheMouse.Reset();
        EXPECT_FALSE(TheMouse.IsPresent());
        TheMouse.Show();
        EXPECT_FALSE(TheMouse.IsVisible());
        EXPECT_EQ(MouseDriver::ShowCounter(), -2);
        int16_t x = 1, y = 1;
        EXPECT_EQ(TheMouse.Read(x, y), 0);
        TheMouse.Hide();
        EXPECT_EQ(MouseDriver::ShowCounter(), -2);
    }
}

TEST_F(MouseTest, PositionsArePixelsEightPerCellWithinTheRanges) {
    TheMouse.Show();
    backend_->PushMouse(80, 25, 4);
    int16_t x, y;
    EXPECT_EQ(TheMouse.Read(x, y), 4);
    EXPECT_EQ(x, 632);
    EXPECT_EQ(y, 192);
    backend_->PushMouse(1, 1, 2);
    EXPECT_EQ(TheMouse.Read(x, y), 2);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);

    MouseDriver::SetHorizontalRange(100, 300);
    MouseDriver::SetVerticalRange(40, 80);
    backend_->PushMouse(70, 20, 0);
    EXPECT_EQ(TheMouse.Read(x, y), 0);
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 80);
    EXPECT_EQ(PresentedPointer(), std::pair(38, 11));
}

TEST(MouseRanges, FollowTheScreenHeight) {
    for (int rows : {25, 43, 50}) {
        SCOPED_TRACE(rows);
        testing::ConsoleGuard<> raw(rows);
        ASSERT_EQ(ScreenHeight(), rows);
        TheMouse.Reset();
        raw->PushMouse(80, 50, 1);  // the console keeps the cell on its screen
        int16_t x, y;
        TheMouse.Read(x, y);
        EXPECT_EQ(x, 632);
        EXPECT_EQ(y, (rows - 1) * 8);
        raw.Stop();
        TheMouse.Reset();
    }
}

TEST_F(MouseTest, QuickClickIsSeenOnceEvenWhenReleasedBeforeTheRead) {
    TheMouse.Show();
    backend_->PushMouse(30, 12, 1);
    backend_->PushMouse(31, 12, 0);
    int16_t x, y;
    EXPECT_EQ(TheMouse.Read(x, y), 1);
    EXPECT_EQ(x, 29 * 8);
    EXPECT_EQ(y, 11 * 8);
    EXPECT_EQ(TheMouse.Read(x, y), 0);
    EXPECT_EQ(x, 30 * 8);
}

// The six menu buttons, chained as the menu chains them.
class CommandTest : public MouseTest {
protected:
    void SetUp() override {
        MouseTest::SetUp();
        const char* labels[] = {"Sort", "Update", "Print", "Display", "Help", "Quit"};
        const int16_t ids[] = {10, 15, 12, 11, 13, 14};
        for (int i = 0; i < 6; ++i) {
            menu_[i].Setup(64, static_cast<int16_t>(4 + 3 * i), 11, 1, labels[i], ids[i]);
            if (i > 0) menu_[i - 1].SetNext(&menu_[i]);
        }
    }
    // Sort's face is columns 64-74 of row 4, Quit's of row 19.
    std::array<Button, 6> menu_;
};

TEST_F(CommandTest, KeysSelectButtonsOrNavigate) {
    const struct {
        std::vector<int> keys;
        uint16_t expect;
    } cases[] = {
        {{'q'}, 14},
        {{'Q'}, 14},
        {{'s'}, 10},
        {{'u'}, 15},
        {{0, 0x3B, 'h'}, 13},      // F1 is a blank: nothing
        {{13, 27, 'x', 'd'}, 11},  // Enter, Escape, an unknown letter
        {{0, 0x48}, NavUp}, {{0, 0x50}, NavDown}, {{0, 0x4B}, NavLeft}, {{0, 0x4D}, NavRight},
        {{0, 0x47}, NavHome}, {{0, 0x4F}, NavEnd}, {{0, 0x49}, NavPageUp}, {{0, 0x51}, NavPageDown},
        {{0, 0x68}, NavUp}, {{0, 0x70}, NavDown}, {{0, 0x6B}, NavLeft}, {{0, 0x6D}, NavRight},
        {{0, 0x67}, NavHome}, {{0, 0x6F}, NavEnd}, {{0, 0x69}, NavPageUp}, {{0, 0x71}, NavPageDown},
        {{0, 0x53, 0, 0x44, 'p'}, 12},  // Delete and F10 select nothing
    };
    for (const auto& c : cases) {
        std::string trace;
        for (int k : c.keys) trace += std::to_string(k) + " ";
        SCOPED_TRACE(trace);
        for (int k : c.keys) backend_->PushKey(k);
        EXPECT_EQ(WaitForCommand(&menu_[0]), c.expect);
        EXPECT_FALSE(KbHit()) << "every key read";
    }
}

TEST_F(CommandTest, ChosenButtonPlaysItsPressAnimation) {
    backend_->PushKey('p');
    backend_->frames.clear();
    const uint64_t start = NowMs();
    EXPECT_EQ(WaitForCommand(&menu_[0]), 12);
    EXPECT_EQ(NowMs() - start, 100u);
    bool pressed = false;
    for (const CapturedFrame& f : backend_->frames) pressed |= f.Char(64, 10) == ' ' && f.Char(68, 10) == 'P';
    EXPECT_TRUE(pressed);
    EXPECT_EQ(CellChar(67, 10), 'P');  // raised again
}

TEST_F(CommandTest, LabelsAreMatchedExactlyAndTheHeadOfTheChainWins) {
    Button lower, quit, question, blank;
    lower.Setup(2, 2, 10, 1, "sort", 1);
    quit.Setup(2, 5, 10, 1, "Quit", 2);
    question.Setup(2, 5, 10, 1, "Question", 3);
    blank.Setup(2, 8, 10, 1, " Space", 4);
    lower.SetNext(&quit);
    quit.SetNext(&question);
    question.SetNext(&blank);
    backend_->PushKeys("sSq");
    EXPECT_EQ(WaitForCommand(&lower), 2);
    backend_->PushExtended(0x3B);  // the blank an unknown extended key becomes
    EXPECT_EQ(WaitForCommand(&lower), 4);

    TheMouse.Show();
    backend_->PushMouse(5, 5, 1);
    backend_->PushMouse(5, 5, 0, NowMs() + 50);
    EXPECT_EQ(WaitForCommand(&lower), 2);
}

TEST_F(CommandTest, NullChainReturnsAtOnceWithoutReadingKeys) {
    backend_->PushKey('q');
    EXPECT_EQ(WaitForCommand(nullptr), 0);
    ASSERT_TRUE(KbHit());
    EXPECT_EQ(GetCh(), 'q');
}

TEST_F(CommandTest, AnyMouseButtonClicksAFace) {
    TheMouse.Show();
    for (int bits : {1, 2, 4, 7}) {
        SCOPED_TRACE(bits);
        backend_->PushMouse(74, 19, bits);  // Quit's last face cell
        backend_->PushMouse(74, 19, 0, NowMs() + 30);
        EXPECT_EQ(WaitForCommand(&menu_[0]), 14);
    }
}

TEST_F(CommandTest, ClicksOffTheFacesAreIgnored) {
    TheMouse.Show();
    uint64_t t = NowMs();
    for (const auto& [col, row] : {std::pair{75, 4}, {63, 4}, {64, 5}, {1, 1}}) {
        backend_->PushMouse(col, row, 1, t += 10);
        backend_->PushMouse(col, row, 0, t += 10);
    }
    backend_->PushKey('h', t += 100);
    EXPECT_EQ(WaitForCommand(&menu_[0]), 13);
}

TEST_F(CommandTest, PixelsBecomeCells) {
    Button a, b, c;
    a.Setup(1, 1, 1, 1, "A", 1);
    b.Setup(2, 2, 1, 1, "B", 2);
    c.Setup(80, 25, 1, 1, "C", 3);  // drawing there scrolls the screen; only the hits matter
    a.SetNext(&b);
    b.SetNext(&c);
    TheMouse.Show();
    // The ranges pin the pointer to one pixel, wherever the terminal puts it.
    const struct {
        int x, y;
        uint16_t expect;
    } cases[] = {{0, 0, 1}, {7, 7, 1}, {8, 15, 2}, {639, 199, 3}};
    for (const auto& p : cases) {
        SCOPED_TRACE(::testing::Message() << "pixel (" << p.x << "," << p.y << ")");
        MouseDriver::SetHorizontalRange(p.x, p.x);
        MouseDriver::SetVerticalRange(p.y, p.y);
        backend_->PushMouse(40, 12, 1);
        backend_->PushMouse(40, 12, 0, NowMs() + 30);
        EXPECT_EQ(WaitForCommand(&a), p.expect);
    }
}

// The left, the right and the middle button alike.
TEST_F(CommandTest, DraggingOntoAButtonSelectsIt) {
    TheMouse.Show();
    for (int bit : {1, 2, 4}) {
        SCOPED_TRACE(bit);
        const uint64_t t = NowMs();
        backend_->PushMouse(10, 10, bit, t + 10);   // pressed away from every button
        backend_->PushMouse(40, 10, bit, t + 50);
        backend_->PushMouse(66, 16, bit, t + 100);  // onto Help, still held
        backend_->PushMouse(66, 16, 0, t + 400);
        EXPECT_EQ(WaitForCommand(&menu_[0]), 13);
        EXPECT_GE(NowMs(), t + 400) << "held pressed until released";
    }
}

// A press counts where the button went down, even when later motion (or the
// release too) reaches the console in the same batch: on a slow link the
// pointer may already stand on another button when the press is read.
TEST_F(CommandTest, APressCountsWhereTheButtonWentDown) {
    const struct {
        const char* what;
        bool releasedInTheBatch;
    } cases[] = {
        {"press and motion onto Help together, release later", false},
        {"press, motion onto Help and release together", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        TheMouse.Show();
        const uint64_t t = NowMs() + 10;
        backend_->PushMouse(66, 4, 1, t);   // down on Sort
        backend_->PushMouse(66, 10, 1, t);  // over Print
        backend_->PushMouse(66, 16, 1, t);  // onto Help, still held
        backend_->PushMouse(66, 16, 0, c.releasedInTheBatch ? t : t + 300);
        EXPECT_EQ(WaitForCommand(&menu_[0]), 10);
    }
}

TEST_F(CommandTest, KeyboardComesBeforeTheMouse) {
    TheMouse.Show();
    backend_->PushMouse(66, 4, 1);  // held on Sort
    backend_->PushKey('Q');
    backend_->PushMouse(66, 4, 0, NowMs() + 200);
    EXPECT_EQ(WaitForCommand(&menu_[0]), 14);
}

TEST_F(CommandTest, MouseIsIgnoredWhenThePointerWasHiddenAtEntry) {
    ASSERT_FALSE(TheMouse.IsVisible());
    const uint64_t t = NowMs();
    backend_->PushMouse(66, 4, 1, t + 10);
    backend_->PushMouse(66, 4, 0, t + 60);
    backend_->PushKey('d', t + 500);
    EXPECT_EQ(WaitForCommand(&menu_[0]), 11);
}

// A click on Sort made and released before the wait began (while the
// pointer was hidden, or while a key was read elsewhere, as under the error
// box) is over by the time the driver is read: the next wait must not
// replay it as a choice.
TEST_F(CommandTest, ClicksFromBeforeTheWaitAreNotReplayed) {
    const struct {
        const char* what;
        bool visibleWhileClicking;
        bool byAnotherWait;
    } cases[] = {
        {"ignored by a wait entered with the pointer hidden", false, true},
        {"made while a key was read, pointer hidden", false, false},
        {"made while a key was read, pointer shown", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.visibleWhileClicking) TheMouse.Show();
        uint64_t t = NowMs();
        backend_->PushMouse(66, 4, 1, t += 10);
        backend_->PushMouse(66, 4, 0, t += 50);
        backend_->PushKey('d', t += 100);
        if (c.byAnotherWait)
            EXPECT_EQ(WaitForCommand(&menu_[0]), 11);
        else
            EXPECT_EQ(GetCh(), 'd');
        TheMouse.Show();
        backend_->PushKey('h', NowMs() + 500);
        EXPECT_EQ(WaitForCommand(&menu_[0]), 13);
    }
}

TEST_F(CommandTest, PointerFollowsTheMouseWhileWaiting) {
    TheMouse.Show();
    const uint64_t t = NowMs();
    backend_->PushMouse(20, 8, 0, t + 10);
    backend_->PushMouse(21, 9, 0, t + 100);
    backend_->PushKey('s', t + 300);
    backend_->frames.clear();
    EXPECT_EQ(WaitForCommand(&menu_[0]), 10);
    std::vector<std::pair<int, int>> seen;
    for (const CapturedFrame& f : backend_->frames)
        if (seen.empty() || seen.back() != std::pair(f.pointerCol, f.pointerRow))
            seen.emplace_back(f.pointerCol, f.pointerRow);
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair(20, 8)), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair(21, 9)), seen.end());
}

// Waiting advances the clock instead of spinning: with nothing ever coming
// the headless console gives up after its idle limit.
TEST_F(CommandTest, IdleWaitSleepsBetweenPolls) {
    TheMouse.Show();
    EXPECT_THROW(WaitForCommand(&menu_[0]), HeadlessBackend::InputExhausted);
}

}  // namespace
}  // namespace quentar
