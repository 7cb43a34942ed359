// The status line in the screen's last row, built from the figures the
// measurement gathers. Written straight into screen memory, so the windowed
// output (active window, cursor, colours) is left alone.
#pragma once

#include <string>

#include "scan/status.h"

namespace quentar {

// The status row, exactly 80 characters: the current-dir text from column 1,
// the free-space text from column 31, the subdirectory text ending in
// column 77, blanks elsewhere.
std::string StatusRowText(const StatusFigures& figures);

// Gather the figures and write the row into screen row ScreenRows, attribute 3.
void DrawStatusLine();

}  // namespace quentar
