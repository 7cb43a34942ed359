// The Update: list the immediate subdirectories of the current directory,
// age the history, measure every subdirectory, merge the results into the
// table with today's date, drop records with no measurement left and sort.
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

// What an Update tells whoever shows it, in this order: Started before the
// listing; Measuring(done, total) before the result of each directory is
// taken, `done` of the `total` directories taken so far; Failed with the
// message of whatever could not be done (the listing, or one directory's
// measurement, which then stands as an error and the Update goes on);
// Finished last, also after a failed listing. The console draws its
// "Working..." window from these.
class UpdateProgress {
public:
    virtual void Started() = 0;
    virtual void Measuring(int done, int total) = 0;
    // `message` is ErrorText, lines separated by "\n\r".
    virtual void Failed(const char* message) = 0;
    virtual void Finished() = 0;

protected:
    ~UpdateProgress() = default;
};

// The Update, told to `progress` as it goes. All or nothing at its start:
// false when the subdirectories could not be listed, with the table as it
// was and ErrorText saying why.
bool UpdateTable(UpdateProgress& progress);
// The same with nobody told (batch mode).
bool UpdateTable();
void ShiftHistory();

}  // namespace quentar
