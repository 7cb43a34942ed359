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
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quentar {

const int CurrentDirFd = AT_FDCWD;

namespace {

constexpr int DirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Cleared once the kernel (or a sandbox's filter) turns openat2 down.
std::atomic<bool> openat2Usable{true};

// A directory below parentFd that is no mount point, or -1.
int OpenWithinMount(int parentFd, const char* name) {
    struct open_how how {};
    how.flags = DirOpenFlags;
    how.resolve = RESOLVE_NO_XDEV;
    long fd;
    do {
        fd = syscall(SYS_openat2, parentFd, name, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM))
        openat2Usable.store(false, std::memory_order_relaxed);
    return static_cast<int>(fd);
}

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

bool DirStream::Open(int parentFd, const char* name) {
    Close();
    int fd;
    do {
        fd = openat(parentFd, name, DirOpenFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        return false;
    }
    fd_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    pos_ = end_ = 0;
    done_ = false;
    return true;
}

bool DirStream::OpenSubdir(int parentFd, const char* name, uint64_t device, uint64_t inode) {
    if (!openat2Usable.load(std::memory_order_relaxed)) return Open(parentFd, name);
    Close();
    const int fd = OpenWithinMount(parentFd, name);
    // A mount point, a directory that cannot be opened, or no openat2: the
    // plain open and its stat settle it.
    if (fd < 0) return Open(parentFd, name);
    fd_ = fd;
    device_ = device;
    inode_ = inode;
    pos_ = end_ = 0;
    done_ = false;
    return true;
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

bool StatEntry(int parentFd, const char* name, uint64_t& device, uint64_t& inode) {
    struct stat st;
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

int ReopenDirectory(int parentFd, const char* name, uint64_t device, uint64_t inode) {
    int fd;
    do {
        fd = openat(parentFd, name, DirOpenFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != device || st.st_ino != inode) {
        close(fd);  // renamed or replaced since it was first read
        return -1;
    }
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

int DirectoryFdBudget() {
    struct rlimit limit {};
    long soft = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        soft = limit.rlim_cur == RLIM_INFINITY ? 65536 : static_cast<long>(limit.rlim_cur);
    // Half of the limit, but never so many that the table of descriptors
    // itself becomes the cost.
    long budget = soft / 2 - 32;
    if (budget > 4096) budget = 4096;
    if (budget < 8) budget = 8;
    return static_cast<int>(budget);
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
