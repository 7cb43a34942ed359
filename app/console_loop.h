// The interactive console: the command loop and its dialogs.
#pragma once

#include <cstdint>

namespace quentar {

class Button;

extern int16_t TopIndex;    // first record shown, never below 1
extern uint16_t DirtyFlag;  // an Update has run from the console
// The entry point's four dialog buttons.
extern Button* DialogButtons;

// Draw the table and the status line, then carry out commands until Quit.
void ConsoleLoop(const char* programPath);

}  // namespace quentar
