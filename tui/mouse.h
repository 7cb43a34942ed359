// The mouse, as a thin wrapper over the (emulated) mouse driver, and
// WaitForCommand, the console's one blocking input routine.
//
// The driver keeps a show counter (-1 after reset, never above 0, pointer
// shown at 0), ranges and positions in pixels, 8 per character cell. Show
// and Hide call it twice each, so the counter sits at 0 while shown and at
// -2 while hidden; unbalanced hides add up.
#pragma once

#include <cstdint>

namespace quentar {

class Button;

// The emulated mouse driver functions (0 reset, 1 show, 2 hide, 3 read,
// 7 and 8 ranges). Reset answers nonzero when the terminal reports the mouse.
namespace MouseDriver {
int Reset();
void ShowPointer();
void HidePointer();
int ReadState(int& x, int& y);  // button bits; position in pixels
void SetHorizontalRange(int min, int max);
void SetVerticalRange(int min, int max);
int ShowCounter();  // tests
}  // namespace MouseDriver

class Mouse {
public:
    Mouse();   // resets the driver and leaves the pointer hidden
    ~Mouse();  // hides the pointer
    void Reset();
    void Show();
    void Hide();
    uint16_t Read(int16_t& x, int16_t& y);
    bool IsPresent() const { return present_ != 0; }
    bool IsVisible() const { return visible_ != 0; }

private:
    void Initialise(bool stateFirst);
    uint16_t present_ = 0;
    uint16_t visible_ = 0;
};

// The program's one mouse, constructed before the entry point runs.
extern Mouse TheMouse;

// What WaitForCommand answers for the eight navigation keys; button ids
// stay clear of these codes.
enum NavigationCode : uint16_t {
    NavUp = 80,
    NavDown = 81,
    NavLeft = 82,
    NavRight = 83,
    NavHome = 84,
    NavEnd = 85,
    NavPageUp = 86,
    NavPageDown = 87,
};

// What WaitForCommand returns, when the caller asks for it, while the
// terminal is too short for the screen's mode but shows 80 x 25: the
// caller then goes to the 25-row mode, so that the console never locks.
inline constexpr uint16_t ScreenTooTall = 0xFFFF;

// Wait for a key or a click and return a navigation code or the id of the
// button of the chain that the key or click selects, after its press
// animation. A null chain returns 0 at once. With `endWhenTooTall`, the
// wait ends with ScreenTooTall as soon as the terminal is too short for the
// mode (before any key made meanwhile is read).
uint16_t WaitForCommand(Button* first, bool endWhenTooTall = false);

}  // namespace quentar
