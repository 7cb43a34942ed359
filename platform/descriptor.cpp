// The descriptor owner and the write loop over POSIX.
#include "platform/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

bool WriteAll(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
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

bool WriteAllAt(int fd, const void* data, size_t length, off_t offset) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = pwrite(fd, p, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<off_t>(n);
    }
    return true;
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
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace quentar
