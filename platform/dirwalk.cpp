// Directory reading over openat, getdents64 and fstatat.
#include "platform/dirwalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/descriptor.h"

namespace quentar {

const int CurrentDirFd = AT_FDCWD;

namespace {

constexpr int DirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Cleared once the kernel (or a sandbox's filter) turns openat2 down.
std::atomic<bool> openat2Usable{true};
// Cleared by tests only: statx taken for missing.
std::atomic<bool> statxUsable{true};
// Cleared by tests only: every entry's type taken for unknown.
std::atomic<bool> entryTypesUsable{true};

// Every call is asked again when a signal cuts it short (a network or
// FUSE file system can do that): an interrupted call says nothing about
// the directory or the entry. `call` returns a negative value on failure.
template <class Call>
auto RetryInterrupted(Call call) {
    decltype(call()) got;
    do {
        got = call();
    } while (got < 0 && errno == EINTR);
    return got;
}

int OpenRetrying(int parentFd, const char* name, int flags = DirOpenFlags) {
    return RetryInterrupted([&] { return openat(parentFd, name, flags); });
}

int StatxRetrying(int dirFd, const char* name, int flags, unsigned mask, struct statx* sx) {
    return RetryInterrupted([&] { return statx(dirFd, name, flags, mask, sx); });
}

int FstatatRetrying(int dirFd, const char* name, struct stat* st, int flags) {
    return RetryInterrupted([&] { return fstatat(dirFd, name, st, flags); });
}

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The mount id of open descriptor `fd` from /proc/self/fdinfo; false with
// errno set when it cannot be read.
bool MountIdOfFd(int fd, uint64_t& mountId) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    const Descriptor info(OpenRetrying(AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (!info.Valid()) return false;
    char text[1024];
    const ssize_t got = RetryInterrupted([&] { return read(info.Get(), text, sizeof text - 1); });
    if (got < 0) return false;
    text[got] = '\0';
    for (const char* line = text; line && *line; line = std::strchr(line, '\n')) {
        if (*line == '\n') ++line;
        if (std::strncmp(line, "mnt_id:", 7) == 0) {
            char* end = nullptr;
            errno = 0;
            const unsigned long long id = std::strtoull(line + 7, &end, 10);
            if (end == line + 7 || errno != 0) break;
            mountId = id;
            return true;
        }
    }
    errno = MountUnknownError;
    return false;
}

// What statx tells of a directory: enough to see a mount crossing.
struct Identity {
    uint64_t device = 0, inode = 0, mountId = 0;
    bool isDirectory = false, knowsMountId = false, mountRoot = false;
};

// The mount id of `name` below `dirFd` (flags: AT_EMPTY_PATH for dirFd
// itself) where statx gave none.
bool MountIdOf(int dirFd, const char* name, int flags, Identity& id) {
    if (flags & AT_EMPTY_PATH) {
        if (!MountIdOfFd(dirFd, id.mountId)) return false;
    } else {
        const Descriptor fd(OpenRetrying(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.Valid() || !MountIdOfFd(fd.Get(), id.mountId)) return false;
    }
    id.knowsMountId = true;
    return true;
}

// False with errno set when `name` cannot be looked up; needMount: the
// mount id is wanted, from /proc where statx has none (left unknown when
// /proc cannot tell either, unless for want of a descriptor).
bool Identify(int dirFd, const char* name, int flags, Identity& id, bool needMount = true) {
    struct statx sx {};
    errno = ENOSYS;
    if (!statxUsable.load(std::memory_order_relaxed) ||
        StatxRetrying(dirFd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                      STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) {
        if (errno != ENOSYS) return false;
        struct stat st;  // a kernel older than statx
        if (FstatatRetrying(dirFd, name, &st, flags | AT_SYMLINK_NOFOLLOW) != 0) return false;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.isDirectory = S_ISDIR(st.st_mode);
    } else {
        id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        id.inode = sx.stx_ino;
        id.isDirectory = S_ISDIR(sx.stx_mode);
        id.knowsMountId = (sx.stx_mask & STATX_MNT_ID) != 0;
        id.mountId = sx.stx_mnt_id;
        id.mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    }
    if (needMount && id.isDirectory && !id.knowsMountId && !MountIdOf(dirFd, name, flags, id))
        return StatusOfError(errno) != OpenStatus::NoDescriptor;
    return true;
}

// Whether a directory so identified lies on the mount `within` and is not
// the root of another: Opened, OtherMount, or Failed when either mount id
// is unknown.
OpenStatus Place(const Identity& id, const MountRef& within) {
    if (id.device != within.device || id.mountRoot) return OpenStatus::OtherMount;
    if (!id.knowsMountId || !within.knowsMountId) return OpenStatus::Failed;
    return id.mountId == within.mountId ? OpenStatus::Opened : OpenStatus::OtherMount;
}

}  // namespace

void SetOpenat2Usable(bool usable) { openat2Usable.store(usable, std::memory_order_relaxed); }
void SetStatxUsable(bool usable) { statxUsable.store(usable, std::memory_order_relaxed); }
void SetEntryTypesUsable(bool usable) { entryTypesUsable.store(usable, std::memory_order_relaxed); }

OpenStatus StatusOfError(int error) {
    switch (error) {
    case EMFILE:
    case ENFILE: return OpenStatus::NoDescriptor;
    case EACCES:
    case EPERM: return OpenStatus::Denied;
    case ENOENT:
    case ENOTDIR:
    case ELOOP:  // a link now stands where the directory was
        return OpenStatus::Missing;
    default: return OpenStatus::Failed;
    }
}

bool DirStream::Open(int parentFd, const char* name) {
    Close();
    const int fd = OpenRetrying(parentFd, name);
    if (fd < 0) {
        error_ = errno;
        status_ = StatusOfError(error_);
        return false;
    }
    Identity id;
    const bool identified = Identify(fd, "", AT_EMPTY_PATH, id);
    if (!identified || !id.isDirectory) {
        error_ = identified ? ENOTDIR : errno;
        close(fd);
        errno = error_;
        status_ = StatusOfError(error_);
        return false;
    }
    Adopt(fd, id.device, id.inode, id.mountId, id.knowsMountId);
    return true;
}

void DirStream::Adopt(int fd, uint64_t device, uint64_t inode, uint64_t mountId, bool knowsMountId) {
    fd_ = fd;
    device_ = device;
    inode_ = inode;
    mountId_ = mountId;
    knowsMountId_ = knowsMountId;
    pos_ = end_ = 0;
    done_ = false;
    readError_ = 0;
    denied_ = false;
    error_ = 0;
    status_ = OpenStatus::Opened;
}

OpenStatus DirStream::OpenSubdir(int parentFd, const char* name, uint64_t inode, const MountRef& within) {
    return OpenWithin(parentFd, name, inode, within, false);
}

OpenStatus DirStream::OpenByPath(const char* path, uint64_t inode, const MountRef& within) {
    return OpenWithin(CurrentDirFd, path, inode, within, true);
}

OpenStatus DirStream::OpenWithin(int parentFd, const char* name, uint64_t inode, const MountRef& within,
                                 bool byPath) {
    Close();
    error_ = 0;
    int fd = -1;
    bool sameMount = false;  // known from the open itself
    if (openat2Usable.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = DirOpenFlags;
        // A path of several names must not be led elsewhere by a link that
        // replaced one of them meanwhile.
        how.resolve = RESOLVE_NO_XDEV | (byPath ? RESOLVE_NO_SYMLINKS : 0);
        const long got = RetryInterrupted([&] { return syscall(SYS_openat2, parentFd, name, &how, sizeof how); });
        if (got >= 0) {
            fd = static_cast<int>(got);
            sameMount = true;
        } else if (errno == EXDEV) {
            return status_ = OpenStatus::OtherMount;
        } else if (errno == ENOSYS || errno == EPERM) {
            openat2Usable.store(false, std::memory_order_relaxed);
        } else {
            error_ = errno;
            return status_ = StatusOfError(error_);
        }
    }
    if (fd < 0) {
        fd = OpenRetrying(parentFd, name);
        if (fd < 0) {
            error_ = errno;
            return status_ = StatusOfError(error_);
        }
    }
    Identity id;
    if (sameMount && within.devicePerMount && !byPath) {
        // The open kept to the mount, and every directory of this file
        // system carries the mount's device: nothing left to ask.
        id.device = within.device;
        id.inode = inode;
        id.mountId = within.mountId;
        id.knowsMountId = within.knowsMountId;
    } else {
        // Without openat2 only the mount ids can tell a bind mount of the
        // same device.
        const bool identified = Identify(fd, "", AT_EMPTY_PATH, id, !sameMount);
        if (!identified || !id.isDirectory) {
            error_ = identified ? ENOTDIR : errno;
            close(fd);
            return status_ = StatusOfError(error_);
        }
        // A subvolume has a device of its own on the same mount; openat2
        // already ruled out mount points.
        const OpenStatus place = sameMount ? OpenStatus::Opened : Place(id, within);
        if (place != OpenStatus::Opened) {
            close(fd);
            if (place == OpenStatus::Failed) error_ = MountUnknownError;
            return status_ = place;
        }
        // Reached by a path from the top, it must still be the directory
        // its parent listed (where listings give true inode numbers).
        if (byPath && within.devicePerMount && inode != 0 && id.inode != inode) {
            close(fd);
            return status_ = OpenStatus::Missing;
        }
    }
    Adopt(fd, id.device, id.inode, id.mountId, id.knowsMountId);
    return status_;
}

MountRef DirStream::Mount() const {
    MountRef mount;
    mount.device = device_;
    mount.mountId = mountId_;
    mount.knowsMountId = knowsMountId_;
    mount.devicePerMount = fd_ >= 0 && DevicePerMount(fd_);
    return mount;
}

void DirStream::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pos_ = end_ = 0;
    done_ = true;
}

int DirStream::ReleaseFd() {
    const int fd = fd_;
    fd_ = -1;
    Close();
    return fd;
}

bool DirStream::Fill() {
    if (done_ || fd_ < 0) return false;
    const ssize_t got = RetryInterrupted([&] { return getdents64(fd_, buffer_, bufferBytes_); });
    if (got <= 0) {
        done_ = true;  // the end, or a directory that cannot be read further
        if (got < 0) readError_ = errno;
        return false;
    }
    pos_ = 0;
    end_ = static_cast<size_t>(got);
    return true;
}

bool DirStream::Next(DirEntry& entry) {
    for (;;) {
        if (pos_ >= end_ && !Fill()) return false;
        // The kernel aligns every record; copy the header out rather than
        // cast, as the buffer is a plain character array.
        struct dirent64 header;
        std::memcpy(&header, buffer_ + pos_, offsetof(struct dirent64, d_name));
        const char* name = buffer_ + pos_ + offsetof(struct dirent64, d_name);
        pos_ += header.d_reclen;
        if (IsDotOrDotDot(name)) continue;

        entry.name = name;
        entry.attribute = name[0] == '.' ? AttrHidden : 0;
        entry.size = 0;
        entry.inode = header.d_ino;
        entry.lookedUp = true;
        const unsigned char type =
            entryTypesUsable.load(std::memory_order_relaxed) ? header.d_type : static_cast<unsigned char>(DT_UNKNOWN);
        if (type == DT_DIR) {
            entry.attribute |= AttrDirectory;
            return true;
        }
        entry.lookedUp = !(typesOnly_ && type != DT_UNKNOWN);
        if (!entry.lookedUp) return true;
        int err;
        switch (LookUpEntry(fd_, name, entry, err)) {
        case OpenStatus::Opened: return true;
        case OpenStatus::Missing: continue;  // gone since it was listed
        case OpenStatus::Denied: denied_ = true; continue;
        default:
            readError_ = err;
            done_ = true;
            return false;
        }
    }
}

OpenStatus LookUpEntry(int dirFd, const char* name, DirEntry& entry, int& error) {
    struct stat st;
    error = 0;
    if (FstatatRetrying(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return StatusOfError(error);
    }
    entry.lookedUp = true;
    if (S_ISDIR(st.st_mode)) {
        entry.attribute |= AttrDirectory;
        entry.inode = st.st_ino;
        entry.size = 0;
        return OpenStatus::Opened;
    }
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) entry.attribute |= AttrReadOnly;
    entry.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return OpenStatus::Opened;
}

bool LookUpRefused(int dirFd, const char* name) {
    struct stat st;
    return FstatatRetrying(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && StatusOfError(errno) == OpenStatus::Denied;
}

OpenStatus PlaceSubdir(int dirFd, const char* name, const MountRef& within, int& error) {
    Identity id;
    error = 0;
    if (!Identify(dirFd, name, 0, id)) {
        error = errno;
        return StatusOfError(error);
    }
    if (!id.isDirectory) return OpenStatus::Missing;
    const OpenStatus place = Place(id, within);
    if (place == OpenStatus::Failed) error = MountUnknownError;
    return place;
}

int ReopenDirectory(int parentFd, const char* name, uint64_t device, uint64_t inode, OpenStatus& status,
                    int& error) {
    error = 0;
    const int fd = OpenRetrying(parentFd, name);
    if (fd < 0) {
        error = errno;
        status = StatusOfError(error);
        return -1;
    }
    struct stat st;
    if (FstatatRetrying(fd, "", &st, AT_EMPTY_PATH) != 0) {
        error = errno;
        close(fd);
        status = StatusOfError(error);
        return -1;
    }
    if (st.st_dev != device || st.st_ino != inode) {
        close(fd);  // renamed or replaced since it was first read
        status = OpenStatus::Missing;
        return -1;
    }
    status = OpenStatus::Opened;
    return fd;
}

void CloseFd(int fd) {
    if (fd >= 0) close(fd);
}

bool DevicePerMount(int fd) {
    struct statfs fs;
    if (RetryInterrupted([&] { return fstatfs(fd, &fs); }) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return true;
    default:
        return false;
    }
}

int FreeDescriptors() {
    constexpr long Counted = 65536;
    struct rlimit limit {};
    long soft = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        soft = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > Counted ? Counted
                                                                           : static_cast<long>(limit.rlim_cur);
    // Only descriptors below the limit take a place; count them through
    // /proc, or, without it, by asking about every number.
    long held = 0;
    constexpr size_t BufferBytes = 4096;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[BufferBytes]);
    if (!buffer) return 0;
    DirStream dir(buffer.get(), BufferBytes);
    if (dir.Open(CurrentDirFd, "/proc/self/fd")) {
        DirEntry entry;
        while (dir.Next(entry)) {
            const long n = std::strtol(entry.name, nullptr, 10);
            if (n != dir.Fd() && n < soft) ++held;
        }
    } else if (dir.Status() == OpenStatus::NoDescriptor) {
        return 0;
    } else {
        for (long n = 0; n < soft; ++n)
            if (fcntl(static_cast<int>(n), F_GETFD) != -1) ++held;
    }
    const long free = soft - held;
    return free > 0 ? static_cast<int>(free) : 0;
}

}  // namespace quentar
