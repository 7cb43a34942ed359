// Reading whole files, the atomic replace and the directory lock over POSIX.
#include "platform/files.h"

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/system.h"

namespace quentar {

FileContents ReadFile(const std::string& path, size_t maxBytes, FinalLink link) {
    FileContents result;
    const bool follow = link == FinalLink::Followed;
    struct stat st {};
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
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
    const Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW)));
    if (!fd.Valid()) {
        result.outcome = errno == ELOOP && !follow ? ReadOutcome::SymbolicLink
                         : errno == ENOENT         ? ReadOutcome::Missing
                                                   : ReadOutcome::Unreadable;
        if (result.outcome == ReadOutcome::Unreadable) result.error = SystemError(errno);
        return result;
    }
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        result.outcome = ReadOutcome::NotRegular;
        return result;
    }
    result.data.resize(maxBytes);
    size_t got = 0;
    while (got < maxBytes) {
        const ssize_t n = read(fd.Get(), result.data.data() + got, maxBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.outcome = ReadOutcome::Unreadable;
            result.error = SystemError(errno);
            result.data.clear();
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
    return result;
}

namespace {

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

// A new temporary file beside `path`, created with 0666 so that the umask
// and the directory's default ACL apply as to any new file. None on failure.
Descriptor CreateTemporary(const std::string& path, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // An unpredictable name: nobody can claim it beforehand.
        uint32_t random = 0;
        if (getrandom(&random, sizeof random, 0) != sizeof random) random ^= static_cast<uint32_t>(clock());
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", random);
        temp = path + suffix;
        Descriptor fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.Valid() || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return Descriptor();
}

bool WriteFileUnguarded(const std::string& path, const void* data, size_t length, bool hidden, std::string& error) {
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
    Descriptor fd = CreateTemporary(path, temp);
    if (!fd.Valid()) {
        error = SystemError(errno);
        return false;
    }
    bool ok = true;
    if (replacing) {
        // Root writing someone else's file gives it back to its owner; the
        // permissions are the old read and write bits alone.
        struct stat made {};
        ok = fstat(fd.Get(), &made) == 0;
        if (ok && geteuid() == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid))
            ok = fchown(fd.Get(), old.st_uid, old.st_gid) == 0;
        ok = ok && fchmod(fd.Get(), old.st_mode & 0666) == 0;
    }
    ok = ok && WriteAll(fd.Get(), data, length);
    ok = ok && fsync(fd.Get()) == 0;
    if (ok && hidden) SetHiddenOnFat(fd.Get());
    int saved = errno;
    if (fd.Close() != 0 && ok) {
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
    const Descriptor dir(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) fsync(dir.Get());
    return true;
}

}  // namespace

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

DirectoryLock::DirectoryLock(const char* path, int waitSeconds) {
    Descriptor fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return;
    // Retried a few times a second rather than waited for in flock, so the
    // wait has an end that needs neither a timer nor a signal.
    constexpr long RetryNs = 100'000'000;
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
            fd_ = std::move(fd);
            return;
        }
        const int err = errno;
        if (err == EINTR) continue;
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (err != EWOULDBLOCK || now.tv_sec - start.tv_sec >= waitSeconds) {
            busy_ = err == EWOULDBLOCK;
            return;
        }
        const struct timespec pause {0, RetryNs};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace quentar
