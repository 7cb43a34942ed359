// Saving the table to DIRSIZE.DAT: atomically where it can be, merged with
// what another run saved meanwhile, and under the data file's lock for the
// console.
//
// Calling sequence: the entry point keeps the LoadResult of its LoadTable
// and passes it to every save. A batch run takes the DataFileLock itself
// (platform/filelock.h) from before the load to after the save and calls
// SaveTable; the console calls SaveTableLocked, which takes the lock for
// the save alone. Each save returns a SaveResult: whether it saved, why it
// failed (told to the SaveReport too), and what it kept without a merge.
#pragma once

#include <string>

#include "table/load.h"

namespace quentar {

// How long a run waits for another run's lock on the data file before it
// gives up: far longer than an Update of a large tree takes.
inline constexpr int DataFileLockSeconds = 600;
inline constexpr const char* LockBusyReason = "another run holds the lock on this directory";

// Whoever a save tells of its failure and of its wait for another run's
// lock. The console shows both in its current window; batch mode writes a
// failure to standard error.
class SaveReport {
public:
    // The save failed for `reason`, as the system gave it; the save
    // returns once this does.
    virtual void Failed(const std::string& reason) = 0;
    // Another run holds the directory's lock; the save waits for it.
    virtual void Waiting() = 0;
    // While it waits, about ten times a second: pauses up to `ms`, and
    // answers false to give the save up (nothing is saved then, and
    // Failed is not called).
    virtual bool KeepWaiting(int ms);
    // The lock cannot be taken, for `why`; the save goes on without it.
    virtual void Unlocked(const std::string& why);

protected:
    ~SaveReport() = default;
};

// What a save came to.
struct SaveResult {
    bool saved = false;
    // Why it failed, as the system gave it and as `report` was told ("" when
    // it saved, or when the wait for the lock was given up).
    std::string failure;
    // What a save that went through did not merge, as lines for the error
    // box ("" when it merged whatever it found).
    std::string notice;
};

// Save the table to DIRSIZE.DAT in the current directory: the new image is
// written to a temporary file beside it and renamed over the old one only
// when every byte is written and flushed. When the file changed since it
// was loaded (another run saved meanwhile), the two tables are merged
// first (MergeTable); a file that cannot be merged (damaged, or dated
// after today) is replaced by this table alone, and the result's notice
// says so. A file that `loaded` could not load is refused, and so is a
// damaged one, unless `replaceDamaged` (the console's save, whose start-up
// box has said that Quit's Yes replaces it). On failure the old file is
// left exactly as it was, and the failure goes to `report`. Only a caller
// that holds the data file's lock says `locked`: the temporaries that
// killed saves left are removed then.
SaveResult SaveTable(SaveReport& report, const LoadResult& loaded, bool replaceDamaged = false, bool locked = false);
// The console's save: under the data file's lock, waited for at most
// `waitSeconds` (telling `report` first that it waits, and giving up when
// it answers so); a lock still held after that is a failed save. A lock
// that cannot be taken at all is told to `report` before the save goes on
// without it. It replaces a damaged file.
SaveResult SaveTableLocked(SaveReport& report, const LoadResult& loaded, int waitSeconds = DataFileLockSeconds);

}  // namespace quentar
