// Drive query, clock, paths and safe file writing over POSIX.
#include "platform/system.h"

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <climits>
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
    char* dir = getcwd(nullptr, 0);
    if (!dir) return "";
    std::string result(dir);
    free(dir);
    return result;
}

DirectoryLock::DirectoryLock(const char* path) {
    fd_ = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) close(fd_);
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

static bool WriteFileUnguarded(const std::string& path, const void* data, size_t length, bool hidden,
                               std::string& error) {
    mode_t mode = 0644;
    struct stat old {};
    if (lstat(path.c_str(), &old) == 0) {
        if ((old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            error = "the file is read-only";
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            error = SystemError(errno);
            return false;
        }
        mode = old.st_mode & 07777;
    }
    std::string temp = path + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error = SystemError(errno);
        return false;
    }
    temp.assign(name.data());
    bool ok = fchmod(fd, mode) == 0;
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
