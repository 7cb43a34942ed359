// The Update: list the immediate subdirectories of the current directory,
// age the history, measure every subdirectory, merge the results into the
// table with today's date, drop records with no measurement left and sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errortext.h"

namespace quentar {

// What an Update came to, besides the table it changed.
struct UpdateResult {
    // False when the Update failed as a whole: the table is as it was, and
    // `failure` says why.
    bool updated = false;
    char failure[ErrorTextBytes] = {};
    // Subdirectories left out: those beyond the 256 that the listing takes
    // and those for which the full table (255 records) had no room.
    int32_t leftOut = 0;
    // Directories inside the subtrees that could not be read for lack of
    // permission (they added nothing; the Update has not failed for them),
    // and where the first of them was, relative to the watched directory.
    int32_t unreadable = 0;
    std::string firstUnreadable;
};

// "<n> subdirectories did not fit in the table (it holds 255)." The
// console shows it in the error box once it has drawn the new table; batch
// mode writes it to standard error.
void LeftOutText(const UpdateResult& result, char* out, size_t bytes);
// "<n> directories could not be read (no permission) and added nothing;
// the first: <path>", the path shortened from its start to `pathRoom`
// bytes and shown as DisplayName shows a name. Told like the left-out ones.
void UnreadableText(const UpdateResult& result, char* out, size_t bytes, size_t pathRoom);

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
    // `message` has its lines separated by "\n\r", as ErrorText.
    virtual void Failed(const char* message) = 0;
    virtual void Finished() = 0;

protected:
    ~UpdateProgress() = default;
};

// The Update, told to `progress` as it goes. All or nothing: not updated
// when the subdirectories could not be listed, or when every one of them
// failed to be measured for the same cause that hits the whole process (no
// memory, no descriptor), with the table as it was. An error inside a
// subtree (an I/O error, a failed look-up) makes only that directory an
// ERROR, even when it strikes every one of them.
UpdateResult UpdateTable(UpdateProgress& progress);
// The same with nobody told.
UpdateResult UpdateTable();
void ShiftHistory();

}  // namespace quentar
