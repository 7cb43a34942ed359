// The emulated mouse driver over the console's view of the terminal mouse,
// the Mouse wrapper the program shares, and WaitForCommand.
#include "tui/mouse.h"

#include <algorithm>

#include "tui/button.h"
#include "tui/console.h"

namespace quentar {

namespace {

constexpr int PixelsPerCell = 8;

// Constant-initialised, so that the global Mouse, constructed before main,
// finds the driver ready.
struct DriverState {
    bool installed = false;
    int counter = -1;  // the pointer shows at 0
    int xmin = 0, xmax = ScreenCols * PixelsPerCell - 1;
    int ymin = 0, ymax = 25 * PixelsPerCell - 1;
    int x = 0, y = 0;  // last position handed out, in pixels
};
constinit DriverState Driver;

}  // namespace

// After the driver: its constructor resets it.
Mouse TheMouse;

namespace {

// The driver draws its pointer as an inverted cell while the counter is 0.
void UpdatePointer() {
    if (Driver.installed && Driver.counter == 0)
        SetPointer(true, Driver.x / PixelsPerCell + 1, Driver.y / PixelsPerCell + 1);
    else
        SetPointer(false, 0, 0);
}

int ClampToRange(int value, int lo, int hi) { return lo <= hi ? std::clamp(value, lo, hi) : lo; }

// Position and button bits of the terminal's mouse, in pixels.
int Sample() {
    const MouseHardware& hw = GetMouseHardware();
    int col = hw.col, row = hw.row, bits = hw.buttons;
    // A press counts once, where the button went down, even when its
    // release or later motion arrived with it. Only a button held across
    // reads follows the pointer (dragging onto a button selects it).
    if (hw.pressed != 0) {
        bits |= hw.pressed;
        col = hw.pressCol;
        row = hw.pressRow;
    }
    ClearMousePresses();
    Driver.x = ClampToRange(col * PixelsPerCell, Driver.xmin, Driver.xmax);
    Driver.y = ClampToRange(row * PixelsPerCell, Driver.ymin, Driver.ymax);
    return bits & 7;
}

}  // namespace

namespace MouseDriver {

int Reset() {
    // Only a console with a backend can have a mouse; batch mode has none
    // and must not reach for a terminal.
    Driver.installed = ActiveBackend() != nullptr && GetMouseHardware().present;
    Driver.counter = -1;
    Driver.xmin = 0;
    Driver.xmax = ScreenCols * PixelsPerCell - 1;
    Driver.ymin = 0;
    Driver.ymax = GetTextState().screenheight * PixelsPerCell - 1;
    if (Driver.installed) {
        ClearMousePresses();
        Sample();
    }
    UpdatePointer();
    return Driver.installed ? 0xFFFF : 0;
}

void ShowPointer() {
    if (Driver.counter < 0) ++Driver.counter;
    UpdatePointer();
}

void HidePointer() {
    --Driver.counter;
    UpdatePointer();
}

int ReadState(int& x, int& y) {
    int bits = 0;
    if (Driver.installed) bits = Sample();
    x = Driver.x;
    y = Driver.y;
    UpdatePointer();
    return bits;
}

void SetHorizontalRange(int min, int max) {
    Driver.xmin = std::min(min, max);
    Driver.xmax = std::max(min, max);
    Driver.x = ClampToRange(Driver.x, Driver.xmin, Driver.xmax);
    UpdatePointer();
}

void SetVerticalRange(int min, int max) {
    Driver.ymin = std::min(min, max);
    Driver.ymax = std::max(min, max);
    Driver.y = ClampToRange(Driver.y, Driver.ymin, Driver.ymax);
    UpdatePointer();
}

int ShowCounter() { return Driver.counter; }

}  // namespace MouseDriver

Mouse::Mouse() { Initialise(false); }

Mouse::~Mouse() { Hide(); }

void Mouse::Initialise(bool stateFirst) {
    TextState state{};
    if (stateFirst) state = GetTextState();
    present_ = MouseDriver::Reset() != 0 ? 1 : 0;
    if (!stateFirst) state = GetTextState();
    MouseDriver::SetVerticalRange(0, state.screenheight * PixelsPerCell - 1);
    MouseDriver::SetHorizontalRange(0, state.screenwidth * PixelsPerCell - 1);
    MouseDriver::HidePointer();
    visible_ = 0;
}

void Mouse::Reset() { Initialise(true); }

void Mouse::Show() {
    if (!present_) return;
    MouseDriver::ShowPointer();
    MouseDriver::ShowPointer();
    visible_ = 1;
}

void Mouse::Hide() {
    if (!present_) return;
    MouseDriver::HidePointer();
    MouseDriver::HidePointer();
    visible_ = 0;
}

uint16_t Mouse::Read(int16_t& x, int16_t& y) {
    int px = 0, py = 0;
    const int bits = MouseDriver::ReadState(px, py);
    x = static_cast<int16_t>(px);
    y = static_cast<int16_t>(py);
    return static_cast<uint16_t>(bits);
}

namespace {

int UpperCase(int code) { return code >= 'a' && code <= 'z' ? code - 'a' + 'A' : code; }

// The navigation code of an extended key's (upper-cased) second code, or 0.
uint16_t NavigationFor(int scan) {
    switch (scan) {
        case 0x48: return NavUp;
        case 0x50: return NavDown;
        case 0x4B: return NavLeft;
        case 0x4D: return NavRight;
        case 0x47: return NavHome;
        case 0x4F: return NavEnd;
        case 0x49: return NavPageUp;
        case 0x51: return NavPageDown;
        default: return 0;
    }
}

// The first button of the chain that answers, after its press animation.
uint16_t Choose(Button* first, char key, int16_t column, int16_t row) {
    for (Button* b = first; b; b = b->Next()) {
        const int16_t id = b->HitTest(key, column, row);
        if (id != 0) {
            b->Press();
            return static_cast<uint16_t>(id);
        }
    }
    return 0;
}

}  // namespace

uint16_t WaitForCommand(Button* first, bool endWhenTooTall) {
    if (!first) return 0;
    // A quick click is latched only so that a read soon after still sees
    // it; one released before this wait began (under the error box, say)
    // is over, as the driver would report it, and must not choose anything.
    ClearMousePresses();
    const bool pollMouse = TheMouse.IsVisible();
    for (;;) {
        const bool keyWaiting = KbHit();  // also takes in a new terminal size
        if (endWhenTooTall && !ScreenFitsTerminal() && TerminalLargeEnough()) return ScreenTooTall;
        if (keyWaiting) {
            int key = UpperCase(GetCh());
            if (key == 0) {
                const int scan = UpperCase(GetCh());
                if (const uint16_t code = NavigationFor(scan)) return code;
                key = ' ';
            }
            if (const uint16_t id = Choose(first, static_cast<char>(key), 0, 0)) return id;
            continue;  // more keys may be waiting
        }
        if (pollMouse) {
            int16_t x = 0, y = 0;
            if (TheMouse.Read(x, y) != 0) {
                const auto column = static_cast<int16_t>(x / PixelsPerCell + 1);
                const auto row = static_cast<int16_t>(y / PixelsPerCell + 1);
                if (const uint16_t id = Choose(first, 0, column, row)) return id;
            }
        }
        // Sleep until the terminal has something to say, so that an idle
        // console costs no CPU; callers cannot tell this from busy polling.
        // Input ends the wait at once, so the bound only limits how often an
        // idle console wakes: at 20 ms that alone showed in top.
        WaitForInput(200);
    }
}

}  // namespace quentar
