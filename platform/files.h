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
// any moment: a temporary beside it, given `mode`, every byte written and
// flushed, then renamed over the old file, so a reader finds the old file
// or the new one whole, never a part. The file is this user's. A link,
// device or FIFO in its place is not replaced. False with the reason in
// `error`; nothing is left behind then.
bool PublishFile(const std::string& path, const void* data, size_t length, mode_t mode, std::string& error);

// Remove the temporary files that saves of `path` left behind when they
// were killed (the name, a dot and eight hexadecimal digits): regular
// files of one name, this user's or of one who may write the data file;
// another user's file that merely matches stays. Call it only
// under the DataFileLock, so that no save is making one at the moment.
void RemoveLeftTemporaries(const std::string& path);

// The lock file beside a data file.
inline constexpr const char* LockFileSuffix = ".lock";

// An exclusive lock that the runs which may save a data file take turns
// on, held for the object's lifetime: an open-file write lock on the data
// file's lock file (DIRSIZE.DAT.lock), which only those who may write the
// data file can open, so that a user who can merely read cannot hold it.
// The lock file is made when it is missing and `mayCreate` is set, and then
// stays. A lock file replaced while it was waited for is locked afresh; one
// that another holds but no writer of the data file made is removed and
// made afresh, or not waited for where it cannot be removed. The
// wait for another holder ends after `waitSeconds`: Busy() tells then. One
// who cannot open the lock file for writing (nor make it) takes no lock and
// is not Busy: it cannot save, or only in place in a directory it may not
// write to while the lock file is missing.
class DataFileLock {
public:
    DataFileLock(const std::string& dataFile, int waitSeconds, bool mayCreate);
    DataFileLock(const DataFileLock&) = delete;
    DataFileLock& operator=(const DataFileLock&) = delete;
    bool Held() const { return fd_.Valid(); }
    bool Busy() const { return busy_; }

private:
    Descriptor fd_;
    bool busy_ = false;
};

}  // namespace quentar
