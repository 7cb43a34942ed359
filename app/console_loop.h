// The interactive console: the command loop and its dialogs.
//
// Entered after the console start-up (banner, menu and table windows open,
// table loaded). It draws the table and the status line, then carries out
// one command at a time from WaitForCommand on the menu chain: the six menu
// buttons and the eight navigation keys. It returns after Quit, with the
// three console windows closed and the screen cleared to grey on black. A
// Quit whose save fails leaves the console as it was, still marked changed.
#pragma once

#include <cstdint>

#include "table/load.h"

namespace quentar {

extern uint16_t DirtyFlag;  // an Update has run from the console
// The history slot of the table's first value column (0, 1 or 2), moved
// by the Left and Right keys.
extern int16_t HistoryOffset;

// How long Quit's save waits for another run's lock before it fails:
// DataFileLockSeconds; a test shortens it.
extern int SaveLockWaitSeconds;

// Draw the table and the status line, then carry out commands until Quit.
// `loaded` is what the start-up's LoadTable found: Quit's save refuses a
// file that could not be loaded.
void ConsoleLoop(const LoadResult& loaded);

// Carry out one command code (a menu command or a navigation code) as the
// loop does, `loaded` as for ConsoleLoop; false once Quit has ended the
// console. Codes that name no command are ignored.
bool ConsoleCommand(uint16_t command, const LoadResult& loaded);

}  // namespace quentar
