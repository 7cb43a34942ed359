// The terminal backend: the only part of the program that includes ncurses.
#pragma once

#include <memory>
#include <string>

#include "tui/console.h"

namespace quentar {

// Take over the terminal (null with a reason in `error` when there is none).
// The terminal is given back when the backend is destroyed, and on Ctrl-C
// and every other signal whose default action ends the process.
// `outOfMemory` tells a terminal that failed for want of memory from one
// that cannot serve.
std::unique_ptr<ConsoleBackend> MakeTerminalBackend(std::string& error, bool& outOfMemory);

}  // namespace quentar
