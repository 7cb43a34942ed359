// Platform services: the drive query, the clock, the executable's path,
// safe file reading and writing, and the directory lock. The rest of the
// program reaches the operating system only through the platform folder.
#pragma once

#include <cstdint>
#include <string>

namespace quentar {

struct DriveInfo {
    bool ok = false;
    uint64_t clusterBytes = 0;  // fragment size of the file system
    uint64_t freeBytes = 0;     // available to an ordinary user
};
// The file system that holds `path` (the current directory by default).
DriveInfo QueryDrive(const char* path = ".");

struct CalendarDate {
    int year = 0;     // full year, e.g. 1993
    int month = 0;    // 1..12
    int day = 0;      // 1..31
    int weekday = 0;  // 0 = Sunday
};
CalendarDate Today();  // local date
// Tests fix the date: while an override is set (non-null), Today() returns
// a copy of it; null goes back to the real clock.
void SetTodayOverride(const CalendarDate* date);

// The real path of the running executable ("" when it cannot be told).
std::string ExecutablePath();

// The current directory as a full path ("" when it cannot be told); one
// removed meanwhile as the path it had, with " (deleted)" after it.
std::string CurrentDirectory();

// Read a whole file of at most maxBytes; false when it cannot be opened or
// is no regular file.
bool ReadFileBytes(const std::string& path, std::string& data, size_t maxBytes);

// Who a file is and when it last changed, as its directory entry says.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t modifiedNs = 0;  // modification time, nanoseconds since 1970
};

// What reading a file that must never be followed came to.
enum class ReadOutcome {
    Read,           // `data` holds the file (at most maxBytes)
    Missing,        // no such file
    NotRegular,     // a directory, FIFO or device: not read
    SymbolicLink,   // a symbolic link: neither opened nor followed
    Unreadable,     // it exists but could not be opened or read; `error` says why
};
struct FileContents {
    ReadOutcome outcome = ReadOutcome::Missing;
    std::string data;
    std::string error;
    FileIdentity identity;  // set when Read
};
// Read `path` without following a final symbolic link and without blocking
// on a FIFO. A read error part-way is Unreadable, never a short file.
FileContents ReadFileNoFollow(const std::string& path, size_t maxBytes);

// Write `data` to `path` safely: a temporary file beside it, every byte
// written and flushed, then renamed over the old file. A file without any
// write permission bit is never replaced, whoever runs the program, nor is
// a symbolic link. The new file keeps the old one's read and write bits
// (never setuid, setgid, sticky or execute) and, when root writes it, the
// old one's owner and group; a new file gets 0666 less the umask. On a FAT
// volume it gets the hidden attribute when `hidden` is set.
// False with the reason in `error`; the old file is untouched then.
bool WriteFileAtomically(const std::string& path, const void* data, size_t length, bool hidden,
                         std::string& error);

// Open an output file as the user named it, without blocking: created or
// truncated, a FIFO without a reader refused at once (a FIFO or device
// with one is written as it is). The file that `guarded` names (itself,
// not a link's target) is refused, whatever name or link leads to it, and
// is not left behind when this open made it. The file that standard output
// or error writes to is not emptied: the descriptor is a copy of its own.
// Returns the descriptor (blocking again) or -1 with the reason in `error`.
int OpenOutputFile(const std::string& path, const std::string& guarded, std::string& error);

// `path` as a full path: a relative one is taken from the current directory.
std::string FullPath(const std::string& path);

// An exclusive advisory lock on a directory (flock on the directory
// itself, so no extra file appears), held for the object's lifetime. The
// wait for another holder ends after `waitSeconds`: Busy() tells then. A
// directory that cannot be opened is not locked and not Busy.
class DirectoryLock {
public:
    DirectoryLock(const char* path, int waitSeconds);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    bool Held() const { return fd_ >= 0; }
    bool Busy() const { return busy_; }

private:
    int fd_ = -1;
    bool busy_ = false;
};

// The text of errno value `err`.
std::string SystemError(int err);

}  // namespace quentar
