// One owner for an open file descriptor, and the one loop that writes a
// whole buffer. Every descriptor the platform opens is held by a
// Descriptor, so no path out of a function leaves it open.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace quentar {

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Hands the descriptor over to the caller, who closes it.
    int Release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (if any) and holds `fd` instead.
    void Reset(int fd = -1) noexcept;
    // Closes now where the result matters (a file just written): 0, or -1
    // with errno set. The descriptor is given up either way.
    int Close() noexcept;

private:
    int fd_ = -1;
};

// Writes all `length` bytes, going on after short writes and EINTR. False
// with errno set when a write fails; a write that takes nothing counts as
// ENOSPC. The terminal's signal handlers have a loop of their own, as they
// may use async-signal-safe calls alone.
bool WriteAll(int fd, const void* data, size_t length);
// The same at `offset` of a file, whatever its descriptor's position.
bool WriteAllAt(int fd, const void* data, size_t length, off_t offset);

// Whether two stat results name one file: the same device and inode.
inline bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Run first, before anything is opened: any of standard input, output and
// error that is closed gets /dev/null (or, without one, a descriptor that
// takes nothing), so that no file the program opens lands on 0, 1 or 2
// (where it would be taken for a standard stream and receive its
// messages).
void GuardStandardStreams();

}  // namespace quentar
