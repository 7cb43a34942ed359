// The descriptor owner and the write loop over POSIX.
#include "platform/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quentar {

void Descriptor::Reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        const int saved = errno;  // a close on the way out keeps the error being reported
        close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

int Descriptor::Close() noexcept {
    if (fd_ < 0) return 0;
    const int result = close(fd_);
    fd_ = -1;
    return result;
}

namespace {

// The one write-everything loop: `put(p, n, done)` writes at most n bytes
// from p, `done` bytes in, as write or pwrite does.
template <class Put>
bool WriteEverything(const void* data, size_t length, Put put) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = put(p + done, length - done, done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t length) {
    return WriteEverything(data, length, [fd](const uint8_t* p, size_t n, size_t) { return write(fd, p, n); });
}

bool WriteAllAt(int fd, const void* data, size_t length, off_t offset) {
    return WriteEverything(data, length, [fd, offset](const uint8_t* p, size_t n, size_t done) {
        return pwrite(fd, p, n, offset + static_cast<off_t>(done));
    });
}

void GuardStandardStreams() {
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor: this one, as those below it are open.
        // Where there is no /dev/null (a bare chroot or container), the
        // root directory opened as a mere path holds the place: it can be
        // neither read nor written, and no report or data file is it.
        int null = open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null < 0) null = open("/", O_PATH | O_DIRECTORY);
        if (null >= 0 && null != stream) {
            dup2(null, stream);
            close(null);
        }
    }
}

}  // namespace quentar
