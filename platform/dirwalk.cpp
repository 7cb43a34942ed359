// Directory reading over openat, getdents64 and fstatat.
#include "platform/dirwalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace quentar {

const int CurrentDirFd = AT_FDCWD;

namespace {

constexpr int DirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Cleared once the kernel (or a sandbox's filter) turns openat2 down.
std::atomic<bool> openat2Usable{true};

OpenStatus StatusOf(int error) {
    return error == EMFILE || error == ENFILE ? OpenStatus::NoDescriptor : OpenStatus::Unreadable;
}

int OpenRetrying(int parentFd, const char* name) {
    int fd;
    do {
        fd = openat(parentFd, name, DirOpenFlags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// What statx tells of a directory: enough to see a mount crossing.
struct Identity {
    uint64_t device = 0, inode = 0, mountId = 0;
    bool isDirectory = false, knowsMountId = false, mountRoot = false;
};

bool Identify(int dirFd, const char* name, int flags, Identity& id) {
    struct statx sx {};
    if (statx(dirFd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | STATX_MNT_ID,
              &sx) != 0) {
        if (errno != ENOSYS) return false;
        struct stat st;  // a kernel older than statx
        if (fstatat(dirFd, name, &st, flags | AT_SYMLINK_NOFOLLOW) != 0) return false;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.isDirectory = S_ISDIR(st.st_mode);
        return true;
    }
    id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.inode = sx.stx_ino;
    id.isDirectory = S_ISDIR(sx.stx_mode);
    id.knowsMountId = (sx.stx_mask & STATX_MNT_ID) != 0;
    id.mountId = sx.stx_mnt_id;
    id.mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    return true;
}

// Whether a directory so identified lies on the mount `within` and is not
// the root of another.
bool Within(const Identity& id, const MountRef& within) {
    if (id.device != within.device || id.mountRoot) return false;
    return !(id.knowsMountId && within.knowsMountId && id.mountId != within.mountId);
}

}  // namespace

void SetOpenat2Usable(bool usable) { openat2Usable.store(usable, std::memory_order_relaxed); }

bool DirStream::Open(int parentFd, const char* name) {
    Close();
    const int fd = OpenRetrying(parentFd, name);
    if (fd < 0) {
        status_ = StatusOf(errno);
        return false;
    }
    Identity id;
    const bool identified = Identify(fd, "", AT_EMPTY_PATH, id);
    if (!identified || !id.isDirectory) {
        const int err = identified ? ENOTDIR : errno;
        close(fd);
        errno = err;
        status_ = OpenStatus::Unreadable;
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
    status_ = OpenStatus::Opened;
}

OpenStatus DirStream::OpenSubdir(int parentFd, const char* name, uint64_t inode, const MountRef& within) {
    Close();
    int fd = -1;
    bool sameMount = false;  // known from the open itself
    if (openat2Usable.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = DirOpenFlags;
        how.resolve = RESOLVE_NO_XDEV;
        long got;
        do {
            got = syscall(SYS_openat2, parentFd, name, &how, sizeof how);
        } while (got < 0 && errno == EINTR);
        if (got >= 0) {
            fd = static_cast<int>(got);
            sameMount = true;
        } else if (errno == EXDEV) {
            return status_ = OpenStatus::OtherMount;
        } else if (errno == ENOSYS || errno == EPERM) {
            openat2Usable.store(false, std::memory_order_relaxed);
        } else {
            return status_ = StatusOf(errno);
        }
    }
    if (fd < 0) {
        fd = OpenRetrying(parentFd, name);
        if (fd < 0) return status_ = StatusOf(errno);
    }
    Identity id;
    if (sameMount && within.devicePerMount) {
        // The open kept to the mount, and every directory of this file
        // system carries the mount's device: nothing left to ask.
        id.device = within.device;
        id.inode = inode;
        id.mountId = within.mountId;
        id.knowsMountId = within.knowsMountId;
    } else {
        if (!Identify(fd, "", AT_EMPTY_PATH, id) || !id.isDirectory) {
            close(fd);
            return status_ = OpenStatus::Unreadable;
        }
        // A subvolume has a device of its own on the same mount; openat2
        // already ruled out mount points.
        if (sameMount) id.mountRoot = false;
        if (!Within(id, within)) {
            close(fd);
            return status_ = OpenStatus::OtherMount;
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
    ssize_t got;
    do {
        got = getdents64(fd_, buffer_, bufferBytes_);
    } while (got < 0 && errno == EINTR);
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
        if (header.d_type == DT_DIR) {
            entry.attribute |= AttrDirectory;
            return true;
        }
        struct stat st;
        if (fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone, or unreachable
        if (S_ISDIR(st.st_mode)) {
            entry.attribute |= AttrDirectory;
            entry.inode = st.st_ino;
            return true;
        }
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) entry.attribute |= AttrReadOnly;
        entry.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        return true;
    }
}

bool IsSubdirWithin(int dirFd, const char* name, const MountRef& within) {
    Identity id;
    return Identify(dirFd, name, 0, id) && id.isDirectory && Within(id, within);
}

int ReopenDirectory(int parentFd, const char* name, uint64_t device, uint64_t inode, OpenStatus& status) {
    const int fd = OpenRetrying(parentFd, name);
    if (fd < 0) {
        status = StatusOf(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != device || st.st_ino != inode) {
        close(fd);  // renamed or replaced since it was first read
        status = OpenStatus::Unreadable;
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
    if (fstatfs(fd, &fs) != 0) return false;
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

int AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 ? static_cast<int>(online) : 1;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

}  // namespace quentar
