// Platform services: facts about the system (the drive query, the clock,
// the executable's path, the current directory, error texts). Files are
// read in platform/readfile.h, saved in platform/savefile.h and locked in
// platform/filelock.h. The rest of the program reaches the operating
// system only through the platform folder.
#pragma once

#include <cstdint>
#include <string>

#include "platform/descriptor.h"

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

// The start of the local day `year`-`month`-`day` (a month of 1..12, a day
// beyond the month's end counting on into the next) in seconds since 1970;
// false when the system cannot tell.
bool LocalMidnight(int year, int month, int day, int64_t& seconds);

// The real path of the running executable ("" when it cannot be told).
std::string ExecutablePath();

// The current directory as a full path ("" when it cannot be told); one
// removed meanwhile as the path it had, with " (deleted)" after it.
std::string CurrentDirectory();

// The directory the process started in, held open so that the process can
// go into other directories by the paths it was given and come back.
class StartDirectory {
public:
    StartDirectory();
    // Makes `path`, taken from the start directory, the current directory;
    // false with the reason in `error`. It needs search permission alone.
    bool Enter(const std::string& path, std::string& error);
    // The start directory is the current one again.
    void Return();

private:
    Descriptor fd_;
};

// `path` as a full path: a relative one is taken from the current directory.
std::string FullPath(const std::string& path);

// A cause of the walk's own beside the errno values: neither statx nor
// /proc says which mount a directory lies on.
inline constexpr int MountUnknownError = -1;
// The reason for errno value `err` (or MountUnknownError), as the user
// reads it: the one errno-to-text of the program.
std::string SystemError(int err);

// The number of CPUs this process may run on (at least 1).
int AllowedCpus();
// Blocks the calling thread has had read from storage so far (what its
// look-ups and reads could not find in the cache); 0 where it cannot tell.
uint64_t ThreadStorageReads();
// Sleeps the calling thread for `ms` milliseconds (less when a signal
// handler runs meanwhile).
void SleepMilliseconds(int ms);

}  // namespace quentar
