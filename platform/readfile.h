// Reading a whole file, without following a link or blocking on a FIFO
// where the caller says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

}  // namespace quentar
