// The Update: list the immediate subdirectories of the current directory,
// age the history, measure every subdirectory, merge the results into the
// table with today's date, drop records with no measurement left and sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quentar {

// Subdirectories the last Update left out: those beyond the 256 that the
// listing takes and those for which the full table (255 records) had no
// room. The console shows LeftOutText in the error box once it has drawn
// the new table; batch mode writes it to standard error.
extern int32_t LeftOutSubdirs;
// "<n> subdirectories did not fit in the table (it holds 255)."
void LeftOutText(char* out, size_t bytes);

// Directories inside the subtrees that the last Update could not read for
// lack of permission (they added nothing), and where the first of them was,
// relative to the watched directory. Told like LeftOutSubdirs; the Update
// has not failed for them.
extern int32_t UnreadableDirs;
extern std::string FirstUnreadableDir;
// "<n> directories could not be read (no permission) and added nothing;
// the first: <path>", the path in printable ASCII and shortened from its
// start to `pathRoom` characters.
void UnreadableText(char* out, size_t bytes, size_t pathRoom);

// What an Update tells whoever shows it, in this order: Started before the
// listing; Measuring(done, total) before the result of each directory is
// taken, `done` of the `total` directories taken so far; Failed with the
// message of whatever could not be done (the listing, or one directory's
// measurement, which then stands as an error and the Update goes on; when
// every directory failed for one cause that hits the whole process, once
// for all of them, after the last Measuring); Finished last, also after a failed listing. The console
// draws its "Working..." window from these.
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

// The Update, told to `progress` as it goes. All or nothing: false when
// the subdirectories could not be listed, or when every one of them failed
// to be measured for the same cause that hits the whole process (no memory,
// no descriptor), with the table as it was and ErrorText saying why. An
// error inside a subtree (an I/O error, a failed look-up) makes only that
// directory an ERROR, even when it strikes every one of them.
bool UpdateTable(UpdateProgress& progress);
// The same with nobody told.
bool UpdateTable();
void ShiftHistory();

}  // namespace quentar
