// The lock that the runs which save a data file take turns on.
//
// Calling sequence: construct a DataFileLock for the data file (it waits up
// to the given time for another holder); ask Held(), Busy(), GivenUp() and
// Problem() what came of it; write the data file while it lives; its end
// gives the lock up.
#pragma once

#include <string>

#include "platform/descriptor.h"

namespace quentar {

// The lock file beside a data file.
inline constexpr const char* LockFileSuffix = ".lock";

// An exclusive lock that the runs which may save a data file take turns
// on, held for the object's lifetime: an open-file write lock on the data
// file's lock file (DIRSIZE.DAT.lock). The lock file is a regular, empty
// file of one name, owned by one who may write the data file (root, the
// data file's owner, a member of its group where the group may write it,
// anyone where anyone may), with the data file's write bits alone and no
// read bit, so that only those who may save can open it and hold the lock.
//
// Only a run that saves (`mayPlace`) makes or replaces the lock file, and
// only while it may write the data file. Whatever else is found at the
// name (a directory, FIFO or link, a file of one who may not write the data
// file, one of other bits than the data file's, one of several names) is
// never adopted, opened or waited for: a fresh lock file is made under a
// private name, locked, and renamed over it, so that nobody else can hold a
// descriptor to the lock file in use. A lock file of the wrong bits that a
// writer made is locked first and then replaced the same way.
//
// The wait for another holder ends after `waitSeconds` (Busy() tells then),
// or when `pause` answers false (GivenUp()); `pause` is called between
// tries with the milliseconds to wait, and sleeps them by default. Where
// a run that saves cannot lock (the name is taken by something it may not
// replace, or the file system has no locks), Problem() says why.
class DataFileLock {
public:
    using Pause = bool (*)(void* context, int ms);
    DataFileLock(const std::string& dataFile, int waitSeconds, bool mayPlace, Pause pause = nullptr,
                 void* context = nullptr);
    DataFileLock(const DataFileLock&) = delete;
    DataFileLock& operator=(const DataFileLock&) = delete;
    bool Held() const { return fd_.Valid(); }
    bool Busy() const { return busy_; }
    bool GivenUp() const { return givenUp_; }
    const std::string& Problem() const { return problem_; }

private:
    Descriptor fd_;
    bool busy_ = false;
    bool givenUp_ = false;
    std::string problem_;
};

}  // namespace quentar
