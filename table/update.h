// The Update: age the history, measure every immediate subdirectory of the
// current directory, merge the results into the table with today's date,
// drop records with no measurement left and sort.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quentar {

// Subdirectories the last Update left out: those beyond the 256 that the
// listing takes and those for which the full table (255 records) had no
// room. The console shows LeftOutText in the error box once it has drawn
// the new table; batch mode writes it to standard error.
extern int32_t LeftOutSubdirs;
// "<n> subdirectories did not fit in the table (it holds 255)."
void LeftOutText(char* out, size_t bytes);

// interactive: 1 shows the "Working..." window and progress bar (console),
// 0 runs without any screen output (batch). False when the subdirectories
// could not be listed: the table is aged then, but neither dated nor
// refilled, and ErrorText says why.
bool UpdateTable(int interactive);
void ShiftHistory();

}  // namespace quentar
