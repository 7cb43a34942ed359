// Reading whole files, the safe save and the data file's lock over POSIX.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cctype>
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

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's umask. Read by setting it and putting it back, which is
// safe here: saves and locks run while no other thread creates files.
mode_t CurrentUmask() {
    const mode_t mask = umask(0077);
    umask(mask);
    return mask;
}

// Whether the owner of `file` is one who may write the data file `data`
// describes, as a save of theirs leaves it: root, the data file's owner,
// of its group where that may write it, or anyone where anyone may.
bool OwnedByAWriter(const struct stat& file, const struct stat& data) {
    return file.st_uid == 0 || file.st_uid == data.st_uid ||
           ((data.st_mode & S_IWGRP) && file.st_gid == data.st_gid) || (data.st_mode & S_IWOTH);
}

// Whether `name` is one of the temporaries that a save of `base` makes:
// the base name, a dot and eight lowercase hexadecimal digits.
bool IsTemporaryName(const std::string& name, const std::string& base) {
    if (name.size() != base.size() + 9 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
        return false;
    for (size_t i = base.size() + 1; i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// A new temporary file beside `path`, created with no access for anyone
// but this process's descriptor: nobody can open it before it has its
// final mode. None on failure.
[[gnu::noinline]] Descriptor CreateTemporary(const std::string& path, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // An unpredictable name: nobody can claim it beforehand.
        uint32_t random = 0;
        if (getrandom(&random, sizeof random, 0) != sizeof random) random ^= static_cast<uint32_t>(clock());
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", random);
        temp = path + suffix;
        Descriptor fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Valid() || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return Descriptor();
}

// A write that the file size limit (ulimit -f) would cut short fails
// before it starts, so that no file is left half written.
bool WithinSizeLimit(size_t length) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    if (length <= limit.rlim_cur) return true;
    errno = EFBIG;
    return false;
}

// The new file in place of the old one: a temporary beside it, given its
// final owner, group and `mode`, every byte written and flushed, then
// renamed over it. The owner and group are the old file's (`old`), or this
// user's when there is none to keep. False with `kept` cleared when the temporary could not be given
// the old file's owner and group, or not be made in a directory this user
// may not write to (nothing is left then: the caller writes in place
// instead); false with errno set on any other failure.
[[gnu::noinline]] bool ReplaceFile(const std::string& path, const struct stat* old, mode_t mode, const void* data,
                                   size_t length, bool hidden, bool& kept) {
    kept = true;
    std::string temp;
    Descriptor fd = CreateTemporary(path, temp);
    if (!fd.Valid()) {
        // A directory this user may not write to: a file that is there can
        // still be written in place.
        kept = old == nullptr || (errno != EACCES && errno != EPERM);
        return false;
    }
    bool ok = true;
    struct stat made {};
    ok = fstat(fd.Get(), &made) == 0;
    if (ok && old) {
        // Root gives the file back to its owner; an owner keeps its group
        // where it may. Anyone else, or a group the owner may not give,
        // would change the file's owner or group: then it is written in place.
        if (made.st_uid != old->st_uid || made.st_gid != old->st_gid) {
            const uid_t uid = geteuid() == 0 ? old->st_uid : static_cast<uid_t>(-1);
            if (fchown(fd.Get(), uid, old->st_gid) != 0 || fstat(fd.Get(), &made) != 0 ||
                made.st_uid != old->st_uid || made.st_gid != old->st_gid) {
                kept = false;
                ok = false;
            }
        }
    }
    ok = ok && fchmod(fd.Get(), mode) == 0;
    ok = ok && WithinSizeLimit(length) && WriteAll(fd.Get(), data, length);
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
        errno = saved;
        return false;
    }
    // Make the rename itself durable.
    const Descriptor dir(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) fsync(dir.Get());
    return true;
}

// The new contents written into the old file itself, which keeps its
// inode, owner, group and mode: only a regular file of one link that is
// still the file `old` describes. Room is reserved and the size limit
// checked before the first byte changes, so that a full disk or a limit
// leaves the old contents; the file is cut to the new length last. A write,
// cut or flush that fails after a byte has changed puts the old bytes back,
// so that a failure never leaves a mix of the two.
[[gnu::noinline]] bool WriteInPlace(const std::string& path, const struct stat& old, const void* data,
                                    size_t length, bool hidden, std::string& error) {
    constexpr int Flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Descriptor fd(open(path.c_str(), O_RDWR | Flags));
    if (!fd.Valid() && errno == EACCES) fd.Reset(open(path.c_str(), O_WRONLY | Flags));
    if (!fd.Valid()) {
        error = errno == ELOOP ? path + " is a symbolic link" : SystemError(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        error = SystemError(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || !SameFile(st, old)) {
        error = path + " was replaced while it was saved";
        return false;
    }
    if (st.st_nlink != 1) {
        error = path + " has other links";
        return false;
    }
    const auto size = static_cast<off_t>(length);
    if (!WithinSizeLimit(length) ||
        (size > st.st_size && fallocate(fd.Get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP)) {
        error = SystemError(errno);
        return false;
    }
    // The old contents, kept to be put back (not those of a file far larger
    // than any table, which only a damaged one is).
    constexpr off_t MaxKept = 1 << 20;
    std::string previous(static_cast<size_t>(std::min(st.st_size, MaxKept)), '\0');
    size_t kept = st.st_size > MaxKept ? SIZE_MAX : 0;
    while (kept < previous.size()) {
        const ssize_t n = pread(fd.Get(), previous.data() + kept, previous.size() - kept, static_cast<off_t>(kept));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // not readable (a file open for writing only): nothing to put back
        kept += static_cast<size_t>(n);
    }
    const bool restorable = kept == previous.size();
    // A file that the new contents fill to its end needs no cut.
    const bool ok = WriteAllAt(fd.Get(), data, length, 0) && (size >= st.st_size || ftruncate(fd.Get(), size) == 0) &&
                    fsync(fd.Get()) == 0;
    if (!ok) {
        error = SystemError(errno);
        if (restorable && WriteAllAt(fd.Get(), previous.data(), previous.size(), 0) &&
            (size <= st.st_size || ftruncate(fd.Get(), st.st_size) == 0))
            fsync(fd.Get());
        return false;
    }
    if (hidden) SetHiddenOnFat(fd.Get());
    return true;
}

// The replace and the write in place stay out of line (as does the
// temporary's creation): a batch run's small stack then holds the frames of
// the one way a save takes, not of all of them.
[[gnu::noinline]] bool WriteFileUnguarded(const std::string& path, const void* data, size_t length, bool hidden,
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
    // The read and write bits alone: of the old file, or 0666 less the
    // umask for a new one.
    const mode_t mode = replacing ? (old.st_mode & 0666) : (0666 & ~CurrentUmask());
    bool kept = true;
    if (ReplaceFile(path, replacing ? &old : nullptr, mode, data, length, hidden, kept)) return true;
    // Written in place where the replace could not keep the owner and
    // group, or could not be made at all in a directory this user may not
    // write to.
    if (!kept && replacing && S_ISREG(old.st_mode)) return WriteInPlace(path, old, data, length, hidden, error);
    error = SystemError(errno);
    return false;
}

// Runs `write` with Ctrl-C, SIGTERM and SIGHUP held: in the middle they
// would leave the temporary file behind; they wait the moment until it is
// in place or removed. A write beyond the file size limit fails (EFBIG)
// instead of ending the program by SIGXFSZ.
template <typename Write>
bool WithSignalsHeld(Write write) {
    sigset_t block, previous;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    struct sigaction ignore {}, fileSize {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &fileSize);
    const bool ok = write();
    sigaction(SIGXFSZ, &fileSize, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const void* data, size_t length, bool hidden,
                         std::string& error) {
    return WithSignalsHeld([&] { return WriteFileUnguarded(path, data, length, hidden, error); });
}

bool PublishFile(const std::string& path, const void* data, size_t length, mode_t mode, std::string& error) {
    return WithSignalsHeld([&] {
        struct stat old {};
        if (lstat(path.c_str(), &old) == 0 && !S_ISREG(old.st_mode)) {
            // A link, device or FIFO (/dev/stdout) is not replaced by a file.
            error = path + " is not a regular file";
            return false;
        }
        bool kept = true;
        if (ReplaceFile(path, nullptr, mode, data, length, false, kept)) return true;
        error = SystemError(errno);
        return false;
    });
}

void RemoveLeftTemporaries(const std::string& path) {
    const std::string base = NameOf(path);
    // A file of the temporaries' name that no writer of the data file
    // could have made (another user's in a shared directory) merely
    // matches: it stays.
    struct stat data {};
    const bool present = lstat(path.c_str(), &data) == 0 && S_ISREG(data.st_mode);
    DIR* dir = opendir(DirectoryOf(path).c_str());
    if (!dir) return;
    while (const struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (IsTemporaryName(name, base) && fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_nlink == 1 &&
            (st.st_uid == geteuid() || (present && OwnedByAWriter(st, data))))
            unlinkat(dirfd(dir), name.c_str(), 0);
    }
    closedir(dir);
}

namespace {

// The lock file of `dataFile`, opened for writing; none when this user
// cannot open it so. When it is missing and `mayCreate`, it is made, with
// no read permission for anyone and the write permissions of the data file
// (of a new one, when there is none yet), so that exactly the users who may
// write the data file may open it; root gives it the data file's owner and
// group. It is not made where the data file cannot be saved at all (a
// link, a read-only file, one this user may not write).
Descriptor OpenLockFile(const std::string& lockPath, const std::string& dataFile, bool mayCreate) {
    constexpr int Flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Descriptor fd(open(lockPath.c_str(), Flags));
        if (!fd.Valid()) {
            if (errno != ENOENT || !mayCreate) return Descriptor();
            struct stat data {};
            const bool present = lstat(dataFile.c_str(), &data) == 0;
            if (present && (!S_ISREG(data.st_mode) || access(dataFile.c_str(), W_OK) != 0)) return Descriptor();
            if (!present && errno != ENOENT) return Descriptor();
            const mode_t mode = present ? (data.st_mode & 0222) : (0222 & ~CurrentUmask());
            if (mode == 0) return Descriptor();
            // Made with no permission at all until its mode is set: nobody
            // else can open it meanwhile.
            fd.Reset(open(lockPath.c_str(), Flags | O_CREAT | O_EXCL, 0));
            if (!fd.Valid()) {
                if (errno == EEXIST) continue;  // another run made it just now
                return Descriptor();
            }
            if (present) {
                const uid_t uid = geteuid() == 0 ? data.st_uid : static_cast<uid_t>(-1);
                if (fchown(fd.Get(), uid, data.st_gid) != 0) {
                    // Another group than the data file's: its group's writers
                    // will run without the lock, no worse than before.
                }
            }
            if (fchmod(fd.Get(), mode) != 0) return Descriptor();
        }
        struct stat st {};
        if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return Descriptor();
        return fd;
    }
    return Descriptor();
}

// The data file's permissions may have changed since the lock file was
// made (a group given write access, say): its owner, or root, gives the
// lock file the data file's write bits again, and root its owner and group.
void FollowDataFile(int fd, const struct stat& lock, const std::string& dataFile) {
    // A lock file of several names is another file too, and one that holds
    // anything is no lock file that a run made (those stay empty): it is
    // changed no more than it is written.
    if (lock.st_nlink != 1 || lock.st_size != 0) return;
    struct stat data {};
    if (lstat(dataFile.c_str(), &data) != 0 || !S_ISREG(data.st_mode) || (data.st_mode & 0222) == 0) return;
    const bool root = geteuid() == 0;
    if (!root && lock.st_uid != geteuid()) return;
    if (root && (lock.st_uid != data.st_uid || lock.st_gid != data.st_gid) &&
        fchown(fd, data.st_uid, data.st_gid) != 0)
        return;
    if ((lock.st_mode & 07777) != (data.st_mode & 0222)) fchmod(fd, data.st_mode & 0222);
}

// Whether the lock file open as `lock` is one that a writer of the data
// file made: a regular file of one name, of root, of the data file's owner,
// of the data file's group when that may write it, or of anyone when
// anyone may. Another one (made by a user who may write the directory but
// not the data file, before any run made the lock file) is no lock that a
// writer must wait for.
bool MadeByAWriter(const struct stat& lock, const std::string& dataFile) {
    if (!S_ISREG(lock.st_mode) || lock.st_nlink != 1) return false;
    struct stat data {};
    if (lstat(dataFile.c_str(), &data) != 0 || !S_ISREG(data.st_mode)) return true;  // nothing to go by
    return OwnedByAWriter(lock, data);
}

// The lock file open as `held`, which another holds, removed when it is not
// one that a writer made and this user may remove it, so that the next
// attempt makes a lock file of its own. False when it stays: it is not
// waited for then.
bool RemoveStrangeLockFile(const std::string& lockPath, const struct stat& held) {
    struct stat named {};
    if (lstat(lockPath.c_str(), &named) != 0) return true;  // gone already
    if (!SameFile(held, named)) return true;                 // replaced: tried afresh
    return unlink(lockPath.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

DataFileLock::DataFileLock(const std::string& dataFile, int waitSeconds, bool mayCreate) {
    const std::string lockPath = dataFile + LockFileSuffix;
    // Retried a few times a second rather than waited for in the kernel,
    // so the wait has an end that needs neither a timer nor a signal.
    constexpr long RetryNs = 100'000'000;
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        Descriptor fd = OpenLockFile(lockPath, dataFile, mayCreate);
        if (!fd.Valid()) return;  // not one who could save here: no lock to take
        // A write lock of the open file itself, which only a descriptor open
        // for writing can take: no reader can hold it or a read lock on it.
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        whole.l_start = 0;
        whole.l_len = 0;
        whole.l_pid = 0;
        if (fcntl(fd.Get(), F_OFD_SETLK, &whole) == 0) {
            // Locked; but it counts only if the name still leads to the file
            // that was locked, and not to one put in its place meanwhile.
            struct stat held {}, named {};
            if (fstat(fd.Get(), &held) == 0 && lstat(lockPath.c_str(), &named) == 0 && SameFile(held, named)) {
                FollowDataFile(fd.Get(), held, dataFile);
                fd_ = std::move(fd);
                return;
            }
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EACCES) return;  // a file system without locks
        struct stat held {};
        const bool strange = fstat(fd.Get(), &held) == 0 && !MadeByAWriter(held, dataFile);
        // Held by one who may not save: removed and made afresh at once, or,
        // where it cannot be removed, not waited for.
        if (strange && !RemoveStrangeLockFile(lockPath, held)) return;
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= waitSeconds) {
            busy_ = true;
            return;
        }
        const struct timespec pause {0, RetryNs};
        if (!strange) nanosleep(&pause, nullptr);
    }
}

}  // namespace quentar
