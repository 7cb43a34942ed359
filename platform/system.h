// Platform services: the drive query, the clock, the executable's path and
// file writing. The rest of the program reaches the operating system only
// through the platform folder.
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

// The current directory as a full path ("" when it cannot be told).
std::string CurrentDirectory();

// Read a whole file of at most maxBytes; false when it cannot be opened or
// is no regular file.
bool ReadFileBytes(const std::string& path, std::string& data, size_t maxBytes);

// Write `data` to `path` safely: a temporary file beside it, every byte
// written and flushed, then renamed over the old file. A file without any
// write permission bit is never replaced, whoever runs the program. The
// new file keeps the old one's permission bits (0644 for a new file) and,
// on a FAT volume, gets the hidden attribute when `hidden` is set.
// False with the system's reason in `error`; the old file is untouched then.
bool WriteFileAtomically(const std::string& path, const void* data, size_t length, bool hidden,
                         std::string& error);

// An exclusive advisory lock on a directory (flock on the directory
// itself, so no extra file appears), held for the object's lifetime.
class DirectoryLock {
public:
    explicit DirectoryLock(const char* path);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The text of errno value `err`.
std::string SystemError(int err);

}  // namespace quentar
