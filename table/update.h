// The Update: age the history, measure every immediate subdirectory of the
// current directory, merge the results into the table with today's date,
// drop records with no measurement left and sort.
#pragma once

namespace quentar {

// interactive: 1 shows the "Working..." window and progress bar (console),
// 0 runs without any screen output (batch).
void UpdateTable(int interactive);
void ShiftHistory();

}  // namespace quentar
