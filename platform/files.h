// File input and output: reading a whole file, the atomic replace of a
// file, and the lock that the runs which save a data file take turns on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/descriptor.h"

namespace quentar {

// Who a file is and when it last changed, as its directory entry says.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t modifiedNs = 0;  // modification time, nanoseconds since 1970
};

// What reading a file came to.
enum class ReadOutcome {
    Read,           // `data` holds the file (at most maxBytes)
    Missing,        // no such file
    NotRegular,     // a directory, FIFO or device: not read
    SymbolicLink,   // a symbolic link that was not to be followed: not opened
    Unreadable,     // it exists but could not be opened or read; `error` says why
};
struct FileContents {
    ReadOutcome outcome = ReadOutcome::Missing;
    std::string data;
    std::string error;
    FileIdentity identity;  // set when Read
    uint64_t size = 0;      // the file's whole length when Read (`data` may hold less)
    const char* kind = "";  // when NotRegular: "a directory", "a FIFO", "a device", "a socket"
};

// Whether a symbolic link in the place of the file itself is followed.
enum class FinalLink { NotFollowed, Followed };

// Read at most maxBytes of the regular file `path`, without blocking on a
// FIFO and without opening a device. A read error part-way is Unreadable,
// never a short file.
FileContents ReadFile(const std::string& path, size_t maxBytes, FinalLink link);
inline FileContents ReadFileNoFollow(const std::string& path, size_t maxBytes) {
    return ReadFile(path, maxBytes, FinalLink::NotFollowed);
}

// Write `data` to `path` safely. A file without any write permission bit
// is never replaced, whoever runs the program, nor is a symbolic link. The
// file keeps its owner, group and read and write bits (never setuid,
// setgid, sticky or execute), whoever writes it: a temporary file beside it
// (made with no access for others, and given its final owner, group and
// mode before anything is written), every byte written and flushed, then
// renamed over the old file, where that keeps them (root, or the owner);
// otherwise, and in a directory this user may not write to, the new
// contents are written into the same regular file of one link, its room
// reserved and the size limit checked first. A new file gets 0666 less the
// umask. A write beyond the file size limit fails with EFBIG. On a FAT
// volume the file gets the hidden attribute when `hidden` is set. False
// with the reason in `error`; the old file is untouched then, and no
// temporary file is left behind.
bool WriteFileAtomically(const std::string& path, const void* data, size_t length, bool hidden,
                         std::string& error);

// Publish `data` as the regular file `path` for readers that may look at
// any moment: a temporary beside it, every byte written and flushed, given
// `mode`, then renamed over the old file, so a reader finds the old file
// or the new one whole, never a part. The file is this user's. A link,
// device or FIFO in its place is not replaced. False with the reason in
// `error`; nothing is left behind then.
bool PublishFile(const std::string& path, const void* data, size_t length, mode_t mode, std::string& error);

// The mark in the names of the temporary files that saves and locks make
// beside a data file: a dot, the data file's (or lock file's) name, then
// this and sixteen lowercase hexadecimal digits, as in
// ".DIRSIZE.DAT.~tmp-0123456789abcdef". Nobody types such a name for a
// file of their own, so removing what a killed run left never takes a
// backup (DIRSIZE.DAT.bak, DIRSIZE.DAT.20261230 and the like).
inline constexpr const char* TemporaryMark = ".~tmp-";

// How old a temporary file must be before it counts as left behind: far
// longer than any save takes, so that one still being written (by a run
// that could not take the lock) is never removed.
inline constexpr int LeftTemporarySeconds = 600;

// Remove the temporary files that saves and locks of `path` left behind
// when they were killed: regular files of one name made by the program
// (the name above), mode 0600 as the program makes them, no longer than
// `maxBytes`, last changed LeftTemporarySeconds ago or more, and owned by
// root, by this user or by the data file's owner. Anything else that
// merely looks alike stays. Call it only under the DataFileLock, so that no
// save is making one at the moment.
void RemoveLeftTemporaries(const std::string& path, uint64_t maxBytes);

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
