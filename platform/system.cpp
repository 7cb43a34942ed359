// Drive query, clock and paths over POSIX.
#include "platform/system.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace quentar {

DriveInfo QueryDrive(const char* path) {
    DriveInfo info;
    struct statvfs fs {};
    if (statvfs(path, &fs) != 0) return info;
    // f_bavail counts in units of f_frsize; f_bsize stands in when that is zero. With 1000 free
    // blocks of 4096 bytes, freeBytes becomes 4,096,000. If both are zero, `ok` stays false.
    info.clusterBytes = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    if (info.clusterBytes == 0) return info;
    info.freeBytes = static_cast<uint64_t>(fs.f_bavail) * info.clusterBytes;
    info.ok = true;
    return info;
}

namespace {
// Plain variables without a lock: set the override while no other thread calls Today.
bool todayOverridden = false;
CalendarDate todayOverride;
}  // namespace

void SetTodayOverride(const CalendarDate* date) {
    todayOverridden = date != nullptr;
    if (date) todayOverride = *date;
}

CalendarDate Today() {
    if (todayOverridden) return todayOverride;
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // The C library counts years from 1900 and months from 0, so 93 and 0 become 1993 and 1.
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_wday};
}

bool LocalMidnight(int year, int month, int day, int64_t& seconds) {
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_isdst = -1;  // whatever the zone's rule says for that day
    // mktime's -1 is also a valid time, one second before 1970, so only a changed errno marks
    // failure. `seconds` is then left unwritten.
    errno = 0;
    const time_t start = mktime(&local);
    if (start == static_cast<time_t>(-1) && errno != 0) return false;
    seconds = static_cast<int64_t>(start);
    return true;
}

std::string ExecutablePath() {
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return "";
    // readlink adds no terminating zero, so the length must come from `n`.
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string CurrentDirectory() {
    // Given a null buffer, getcwd allocates one of fitting size, which must go back through free.
    if (char* dir = getcwd(nullptr, 0)) {
        std::string result(dir);
        free(dir);
        return result;
    }
    // A directory removed while the program works in it has no path any
    // more; the kernel still tells the one it had ("/srv/data (deleted)"),
    // so that messages name the right directory.
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/cwd", buf.data(), buf.size() - 1);
    if (n <= 0 || buf[0] != '/') return "";
    return std::string(buf.data(), static_cast<size_t>(n));
}

// Held as a path descriptor, which asks for no read permission on it.
StartDirectory::StartDirectory() : fd_(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

bool StartDirectory::Enter(const std::string& path, std::string& error) {
    // Going back first makes each relative path count from the start directory: after "a",
    // entering "b" means start/b, not start/a/b. If chdir then fails, the process is left in the
    // start directory. The current directory is shared by all threads.
    if (fd_.Valid() && fchdir(fd_.Get()) != 0) {
        error = SystemError(errno);
        return false;
    }
    if (chdir(path.c_str()) != 0) {
        error = SystemError(errno);
        return false;
    }
    return true;
}

void StartDirectory::Return() {
    // The negation uses the result, as a cast to void alone does not quiet the unused-result
    // warning. A failure goes unreported.
    if (fd_.Valid()) (void)!fchdir(fd_.Get());
}

std::string FullPath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    const std::string dir = CurrentDirectory();
    if (dir.empty()) return path;  // better the name as given than a wrong one
    if (path.empty() || path == ".") return dir;
    // Joined as text, so ".." and links stay unresolved. The root case avoids a double slash: "/"
    // and "x" give "/x".
    return dir == "/" ? "/" + path : dir + "/" + path;
}

std::string SystemError(int err) {
    // Tested first, since -1 is no errno value that strerror could explain.
    if (err == MountUnknownError) return "the mount it lies on cannot be told";
    return std::strerror(err);
}

int AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // This fails when the kernel's CPU mask is larger than cpu_set_t; the count of online CPUs
    // then serves, which ignores any affinity limit.
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 ? static_cast<int>(online) : 1;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

void SleepMilliseconds(int ms) {
    // The nanosecond part must stay below one second: 1500 ms becomes 1 s and 500,000,000 ns.
    const struct timespec pause {ms / 1000, (ms % 1000) * 1'000'000L};
    nanosleep(&pause, nullptr);
}

uint64_t ThreadStorageReads() {
    struct rusage usage {};
    // A negative count is refused before the cast, which would turn it into a huge number.
    if (getrusage(RUSAGE_THREAD, &usage) != 0 || usage.ru_inblock < 0) return 0;
    return static_cast<uint64_t>(usage.ru_inblock);
}

}  // namespace quentar
