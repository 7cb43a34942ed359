// Reading whole files over POSIX.
#include "platform/readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor.h"
#include "platform/filenames.h"
#include "platform/system.h"

namespace quentar {

using file_internal::KindOf;

// Checks the path by name, opens it, checks the opened descriptor again, then reads up to the
// limit into a buffer. Each early return carries its own outcome, and only the end of the read
// loop sets Read together with the identity. The same `st` serves both checks, so what is reported
// last comes from the descriptor.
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
        result.kind = KindOf(st.st_mode);
        return result;
    }
    // O_NOFOLLOW and the second look keep a link or FIFO swapped in since
    // from being followed or blocking.
    const Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW)));
    if (!fd.Valid()) {
        // ELOOP means a link in the file's place only under O_NOFOLLOW; when links are followed it
        // is a chain that cannot be resolved, hence Unreadable. ENOENT here is a file removed
        // since the first look.
        result.outcome = errno == ELOOP && !follow ? ReadOutcome::SymbolicLink
                         : errno == ENOENT         ? ReadOutcome::Missing
                                                   : ReadOutcome::Unreadable;
        if (result.outcome == ReadOutcome::Unreadable) result.error = SystemError(errno);
        return result;
    }
    // Overwrites `st`, so the size and identity below belong to the file being read, even if the
    // name now leads elsewhere.
    if (fstat(fd.Get(), &st) != 0) {
        result.outcome = ReadOutcome::Unreadable;
        result.error = SystemError(errno);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.outcome = ReadOutcome::NotRegular;
        result.kind = KindOf(st.st_mode);
        return result;
    }
    result.size = static_cast<uint64_t>(st.st_size);
    result.data.resize(maxBytes);
    size_t got = 0;
    // A read may return less than asked, so it repeats until the limit or end of file: with
    // maxBytes 100 and a 30-byte file, `got` reaches 30, the next read gives 0, and the buffer is
    // cut to 30.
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

}  // namespace quentar
