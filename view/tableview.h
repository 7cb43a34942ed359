// The directory table drawn into the table window: a heading with the dates
// of the visible history slots, a dashed rule, and one line per record from
// TopIndex on, with the sizes in K and thousands separators.
#pragma once

#include <cstdint>
#include <string>

namespace quentar {

// The view's scroll state, moved by the command loop: the first record
// shown (never below 1).
extern int16_t TopIndex;

// A size in K as the table shows it: a comma before every group of three
// digits, never one first, then the letter K (1234 gives "1,234K").
std::string GroupedSize(int32_t kilobytes);

// Draw the table into the current window, history slot `historyOffset`
// (0, 1 or 2) in the first value column. Never clears the window; ends with
// a blank line after the last record. Hides the pointer while drawing.
void DrawTable(int16_t historyOffset);

}  // namespace quentar
