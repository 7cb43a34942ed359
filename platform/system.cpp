// Drive query, clock, paths and safe file writing over POSIX.
#include "platform/system.h"

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace quentar {

DriveInfo QueryDrive(const char* path) {
    DriveInfo info;
    struct statvfs fs {};
    if (statvfs(path, &fs) != 0) return info;
    info.clusterBytes = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    if (info.clusterBytes == 0) return info;
    info.freeBytes = static_cast<uint64_t>(fs.f_bavail) * info.clusterBytes;
    info.ok = true;
    return info;
}

namespace {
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
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_wday};
}

std::string ExecutablePath() {
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return "";
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string CurrentDirectory() {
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

DirectoryLock::DirectoryLock(const char* path, int waitSeconds) {
    fd_ = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    // Retried a few times a second rather than waited for in flock, so the
    // wait has an end that needs neither a timer nor a signal.
    constexpr long RetryNs = 100'000'000;
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        const int err = errno;
        if (err == EINTR) continue;
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (err != EWOULDBLOCK || now.tv_sec - start.tv_sec >= waitSeconds) {
            busy_ = err == EWOULDBLOCK;
            close(fd_);
            fd_ = -1;
            return;
        }
        const struct timespec pause {0, RetryNs};
        nanosleep(&pause, nullptr);
    }
}

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) close(fd_);
}

std::string FullPath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    const std::string dir = CurrentDirectory();
    if (dir.empty()) return path;  // better the name as given than a wrong one
    if (path.empty() || path == ".") return dir;
    return dir == "/" ? "/" + path : dir + "/" + path;
}

std::string SystemError(int err) { return std::strerror(err); }

bool ReadFileBytes(const std::string& path, std::string& data, size_t maxBytes) {
    data.clear();
    // Only a regular file counts: a directory cannot be opened as a file,
    // and a FIFO must not block the open or the reads.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    data.resize(maxBytes);
    size_t got = 0;
    while (got < maxBytes) {
        const ssize_t n = read(fd, data.data() + got, maxBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error after a good open reads as the end
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    close(fd);
    return true;
}

FileContents ReadFileNoFollow(const std::string& path, size_t maxBytes) {
    FileContents result;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            result.outcome = ReadOutcome::Missing;
        } else {
            result.outcome = ReadOutcome::Unreadable;
            result.error = SystemError(errno);
        }
        return result;
    }
    // Looked at before the open, so that a device is never opened at all.
    if (S_ISLNK(st.st_mode)) {
        result.outcome = ReadOutcome::SymbolicLink;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.outcome = ReadOutcome::NotRegular;
        return result;
    }
    // O_NOFOLLOW and the second look keep a link or FIFO swapped in since
    // from being followed or blocking.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        result.outcome = errno == ELOOP ? ReadOutcome::SymbolicLink
                         : errno == ENOENT ? ReadOutcome::Missing
                                           : ReadOutcome::Unreadable;
        if (result.outcome == ReadOutcome::Unreadable) result.error = SystemError(errno);
        return result;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result.outcome = ReadOutcome::NotRegular;
        close(fd);
        return result;
    }
    result.data.resize(maxBytes);
    size_t got = 0;
    while (got < maxBytes) {
        const ssize_t n = read(fd, result.data.data() + got, maxBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.outcome = ReadOutcome::Unreadable;
            result.error = SystemError(errno);
            result.data.clear();
            close(fd);
            return result;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    result.data.resize(got);
    result.outcome = ReadOutcome::Read;
    result.identity.device = st.st_dev;
    result.identity.inode = st.st_ino;
    result.identity.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    close(fd);
    return result;
}

// Standard output or error when it writes to the file `st` describes; -1
// when neither does.
static int StandardStreamOf(const struct stat& st) {
    for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat target {};
        if (fstat(stream, &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino &&
            (fcntl(stream, F_GETFL) & O_ACCMODE) != O_RDONLY)
            return stream;
    }
    return -1;
}

int OpenOutputFile(const std::string& path, const std::string& guarded, std::string& error) {
    // Without O_TRUNC: the file is emptied only once it is known not to be
    // the guarded one.
    constexpr int Flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // Whether this open made the file: one that turns out to be the
    // guarded file is taken away again, so that a refused report leaves no
    // empty data file behind.
    bool created = false;
    int fd = open(path.c_str(), Flags | O_EXCL | O_NOFOLLOW, 0666);
    if (fd >= 0) created = true;
    else if (errno == EEXIST) fd = open(path.c_str(), Flags | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == ELOOP) {
        // The name is a symbolic link. One that the user or root made is the
        // user's own way to a file (/dev/stdout is one); one that another
        // user planted in a directory they can write to would let them aim
        // this run, often root's, at any file, so it is not followed.
        struct stat link {};
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != geteuid() &&
            link.st_uid != 0) {
            error = "it is a symbolic link that another user made";
            return -1;
        }
        struct stat target {};
        const bool dangling = stat(path.c_str(), &target) != 0 && errno == ENOENT;
        fd = open(path.c_str(), Flags, 0666);
        created = fd >= 0 && dangling;
    }
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (err == ENXIO && stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
            error = "no process is reading from this FIFO";
        else
            error = SystemError(err);
        return -1;
    }
    struct stat st {}, data {};
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (lstat(guarded.c_str(), &data) == 0 && data.st_dev == st.st_dev && data.st_ino == st.st_ino) {
        error = "it is the data file " + guarded;
        // Still the empty file made just now: nobody else has used it.
        if (created && data.st_size == 0 && S_ISREG(data.st_mode) && data.st_nlink == 1) unlink(guarded.c_str());
        close(fd);
        return -1;
    } else if (const int stream = S_ISREG(st.st_mode) ? StandardStreamOf(st) : -1; stream >= 0) {
        // The file that standard output or error goes to (/dev/stdout, or
        // the log a cron line appends to): written through that stream's
        // own descriptor, at its place, instead of emptying what it holds.
        close(fd);
        std::fflush(stream == STDOUT_FILENO ? stdout : stderr);  // what was printed comes first
        fd = fcntl(stream, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) error = SystemError(errno);
        return fd;
    } else if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        err = errno;
    } else {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
    }
    if (err != 0) {
        error = SystemError(err);
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

bool WriteAll(int fd, const uint8_t* p, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void SetHiddenOnFat(int fd) {
    uint32_t attributes = 0;
    if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) != 0) return;  // not FAT
    attributes = ATTR_HIDDEN;
    ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attributes);
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// A new temporary file beside `path`, created with 0666 so that the umask
// and the directory's default ACL apply as to any new file. -1 on failure.
static int CreateTemporary(const std::string& path, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // An unpredictable name: nobody can claim it beforehand.
        uint32_t random = 0;
        if (getrandom(&random, sizeof random, 0) != sizeof random) random ^= static_cast<uint32_t>(clock());
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", random);
        temp = path + suffix;
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

static bool WriteFileUnguarded(const std::string& path, const void* data, size_t length, bool hidden,
                               std::string& error) {
    struct stat old {};
    const bool replacing = lstat(path.c_str(), &old) == 0;
    if (!replacing && errno != ENOENT) {
        error = SystemError(errno);
        return false;
    }
    if (replacing) {
        // Whoever put a link in the file's place is told so: it is neither
        // written through nor quietly replaced.
        if (S_ISLNK(old.st_mode)) {
            error = path + " is a symbolic link";
            return false;
        }
        if ((old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            error = "the file is read-only";
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            error = SystemError(errno);
            return false;
        }
    }
    std::string temp;
    const int fd = CreateTemporary(path, temp);
    if (fd < 0) {
        error = SystemError(errno);
        return false;
    }
    bool ok = true;
    if (replacing) {
        // Root writing someone else's file gives it back to its owner; the
        // permissions are the old read and write bits alone.
        struct stat made {};
        ok = fstat(fd, &made) == 0;
        if (ok && geteuid() == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid))
            ok = fchown(fd, old.st_uid, old.st_gid) == 0;
        ok = ok && fchmod(fd, old.st_mode & 0666) == 0;
    }
    ok = ok && WriteAll(fd, static_cast<const uint8_t*>(data), length);
    ok = ok && fsync(fd) == 0;
    if (ok && hidden) SetHiddenOnFat(fd);
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        error = SystemError(saved);
        return false;
    }
    // Make the rename itself durable.
    const int dirfd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        fsync(dirfd);
        close(dirfd);
    }
    return true;
}

bool WriteFileAtomically(const std::string& path, const void* data, size_t length, bool hidden,
                         std::string& error) {
    // Ctrl-C, SIGTERM or SIGHUP in the middle would leave the temporary
    // file behind; they wait the moment until it is in place or removed.
    sigset_t block, previous;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    const bool ok = WriteFileUnguarded(path, data, length, hidden, error);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

}  // namespace quentar
