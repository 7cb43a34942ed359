// The safe save of a data file and the publishing of a file over POSIX.
#include "platform/savefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/descriptor.h"
#include "platform/filelock.h"
#include "platform/filenames.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace quentar {

using namespace file_internal;

namespace {

void SetHiddenOnFat(int fd) {
    uint32_t attributes = 0;
    if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) != 0) return;  // not FAT
    attributes = ATTR_HIDDEN;
    ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attributes);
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
// final owner and group, every byte written and flushed, given `mode`, then
// renamed over it. The owner and group are the old file's (`old`), or this
// user's when there is none to keep. False with `kept` cleared when the
// temporary could not be given the old file's owner and group, or not be
// made in a directory this user may not write to (nothing is left then:
// the caller writes in place instead); false with errno set on any other
// failure.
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
    ok = ok && WithinSizeLimit(length) && WriteAll(fd.Get(), data, length);
    ok = ok && fsync(fd.Get()) == 0;
    if (ok && hidden) SetHiddenOnFat(fd.Get());
    // Given last, so that a temporary that a kill leaves behind is still
    // 0600, as the clean-up expects.
    ok = ok && fchmod(fd.Get(), mode) == 0;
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
// leaves the old contents. The new contents go in with zeros up to the old
// length in one write and are flushed; only then is the file cut to the new
// length and flushed again. A kill between the two leaves the new table
// with a tail of zeros, which loads as the new table. A write, cut or
// flush that fails puts the old bytes back, so that a failure never leaves
// a mix of the two. Written, the name must still lead to this file: one
// that another run replaced meanwhile makes the save fail.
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
    // The old contents, kept to be put back, and the zeros written over the
    // old tail: not for a file far larger than any table, which only a
    // damaged one is (a kill leaves that one damaged, as it was).
    constexpr off_t MaxKept = 1 << 20;
    const size_t padded = std::max(length, static_cast<size_t>(std::min(st.st_size, MaxKept)));
    if (!WithinSizeLimit(padded) ||
        (static_cast<off_t>(padded) > st.st_size &&
         fallocate(fd.Get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(padded)) != 0 && errno != EOPNOTSUPP)) {
        error = SystemError(errno);
        return false;
    }
    std::string previous(static_cast<size_t>(std::min(st.st_size, MaxKept)), '\0');
    size_t kept = st.st_size > MaxKept ? SIZE_MAX : 0;
    while (kept < previous.size()) {
        const ssize_t n = pread(fd.Get(), previous.data() + kept, previous.size() - kept, static_cast<off_t>(kept));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // not readable (a file open for writing only): nothing to put back
        kept += static_cast<size_t>(n);
    }
    const bool restorable = kept == previous.size();
    std::string image(padded, '\0');
    std::memcpy(image.data(), data, length);
    const bool ok = WriteAllAt(fd.Get(), image.data(), image.size(), 0) && fsync(fd.Get()) == 0 &&
                    ftruncate(fd.Get(), static_cast<off_t>(length)) == 0 && fsync(fd.Get()) == 0;
    if (!ok) {
        // The old bytes back, and zeros over whatever the new table put
        // beyond them, so that even where the cut fails too the file loads
        // as the old table.
        error = SystemError(errno);
        if (restorable) {
            previous.resize(std::max(previous.size(), image.size()), '\0');
            if (WriteAllAt(fd.Get(), previous.data(), previous.size(), 0)) {
                fsync(fd.Get());
                if (ftruncate(fd.Get(), st.st_size) == 0) fsync(fd.Get());
            }
        }
        return false;
    }
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0 || !SameFile(named, st)) {
        error = path + " was replaced by another run while this one wrote it; this run's table is not in it";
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
        // Whoever put a link or another node in the file's place is told
        // so: it is neither written through nor quietly replaced.
        if (!S_ISREG(old.st_mode)) {
            error = path + " is " + KindOf(old.st_mode);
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
    if (!kept && replacing) return WriteInPlace(path, old, data, length, hidden, error);
    error = SystemError(errno);
    return false;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const void* data, size_t length, bool hidden,
                         std::string& error) {
    const SaveSignalsHeld held;
    return WriteFileUnguarded(path, data, length, hidden, error);
}

bool PublishFile(const std::string& path, const void* data, size_t length, mode_t mode, std::string& error) {
    const SaveSignalsHeld held;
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
}

void RemoveLeftTemporaries(const std::string& path, uint64_t maxBytes) {
    const std::string base = NameOf(path);
    const std::string lockBase = base + LockFileSuffix;
    struct stat data {};
    const bool present = lstat(path.c_str(), &data) == 0 && S_ISREG(data.st_mode);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    DIR* dir = opendir(DirectoryOf(path).c_str());
    if (!dir) return;
    while (const struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsTemporaryName(name, base) && !IsTemporaryName(name, lockBase)) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool ours = S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 07777) == 0600 &&
                          static_cast<uint64_t>(st.st_size) <= maxBytes &&
                          now.tv_sec - st.st_mtim.tv_sec >= LeftTemporarySeconds &&
                          (st.st_uid == 0 || st.st_uid == geteuid() || (present && st.st_uid == data.st_uid));
        if (ours) unlinkat(dirfd(dir), name.c_str(), 0);
    }
    closedir(dir);
}

}  // namespace quentar
