// Stacked pop-up windows with a grow/shrink animation, frame, centred title
// and shadow; the red error box over ErrorText.
//
// Contract: every OpenWindow is paired with exactly one CloseWindow, in
// reverse order of opening. On success the window's interior is the active
// text window with the cursor at its top-left and the window colours set;
// CloseWindow puts back the cells, active window, cursor and colours (the
// blink bit excepted) that the caller had. The routines never touch the
// mouse pointer: callers hide it around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errortext.h"

namespace quentar {

// Settings of the animation.
extern int16_t AnimationSteps;   // 4
extern uint16_t AnimationDelay;  // 10 ms before each step

// One saved animation step.
struct SavedWindow {
    SavedWindow* previous = nullptr;
    uint8_t status = 0;  // in PopSavedWindow's copy: 0 popped, 1 stack empty
    uint8_t curx = 0, cury = 0;
    uint8_t winleft = 0, winright = 0, wintop = 0, winbottom = 0;
    uint8_t attribute = 0;
    uint8_t* cells = nullptr;
    // The absolute rectangle the cells were copied from. Closing puts them
    // back exactly there, so a block is never spread over a rectangle of
    // another size (which a step with no valid interior would otherwise cause).
    uint8_t cellleft = 0, celltop = 0, cellright = 0, cellbottom = 0;
};

uint16_t OpenWindow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t style,
                    uint8_t foreground, uint8_t background, const char* title);
uint16_t CloseWindow();
// ErrorText in the red error box until one key (an extended key whole),
// each line broken between words to fit the box, the mouse pointer hidden
// while the box stands.
uint16_t ShowError();
// Columns of the error box's interior; its text begins with a blank.
inline constexpr int ErrorBoxColumns = 60;
// `text` with every line ("\n\r" apart) that is wider than `width` broken
// between words; the rest of a broken line goes on behind one blank, as
// every line of the error box begins. A word longer than a line is cut.
std::string BreakBetweenWords(const std::string& text, size_t width);

uint16_t PushSavedWindow(SavedWindow record);
SavedWindow PopSavedWindow();
// Number of records on the window stack (tests).
int WindowStackDepth();

}  // namespace quentar
