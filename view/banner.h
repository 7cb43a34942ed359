// The fixed frame of the console screen: patterned background, title
// banner, menu window with the six menu buttons, and the empty table window.
#pragma once

#include <cstdint>

#include "tui/button.h"

namespace quentar {

extern int16_t ScreenRows;  // 25, 43 or 50; set by DrawBanner
extern Button* MenuChain;   // the Sort button once DrawMenuBar has run
// Sort, Display, Update, Print, Quit, Help, in that order.
extern Button MenuButtons[6];

// Read the screen height, paint the background and open the banner window.
void DrawBanner();
// Open the menu window with its buttons and the table window; show the pointer.
void DrawMenuBar();

}  // namespace quentar
