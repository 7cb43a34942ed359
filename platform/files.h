// File input and output: reading a whole file, the atomic replace of a
// file, and the lock that runs in one directory take turns on.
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

// Write `data` to `path` safely: a temporary file beside it, every byte
// written and flushed, then renamed over the old file. A file without any
// write permission bit is never replaced, whoever runs the program, nor is
// a symbolic link. The new file keeps the old one's read and write bits
// (never setuid, setgid, sticky or execute) and, when root writes it, the
// old one's owner and group; a new file gets 0666 less the umask. On a FAT
// volume it gets the hidden attribute when `hidden` is set.
// False with the reason in `error`; the old file is untouched then, and no
// temporary file is left behind.
bool WriteFileAtomically(const std::string& path, const void* data, size_t length, bool hidden,
                         std::string& error);

// An exclusive advisory lock on a directory (flock on the directory
// itself, so no extra file appears), held for the object's lifetime. The
// wait for another holder ends after `waitSeconds`: Busy() tells then. A
// directory that cannot be opened is not locked and not Busy.
class DirectoryLock {
public:
    DirectoryLock(const char* path, int waitSeconds);
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    bool Held() const { return fd_.Valid(); }
    bool Busy() const { return busy_; }

private:
    Descriptor fd_;
    bool busy_ = false;
};

}  // namespace quentar
