// Paths, messages and temporaries shared by the file modules.
#include "platform/filenames.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace quentar::file_internal {

// Helpers that take a path apart at its last slash and put a temporary's name together from the
// pieces. CreateTemporary writes the form that IsTemporaryName accepts, so a change to one needs
// the same change in the other.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A slash at the front alone is the root: "/a" gives "/", while "d/a" gives "d".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t CurrentUmask() {
    // The mask can only be read by setting it; with 0077 a file made in between gets too few bits,
    // not too many.
    const mode_t mask = umask(0077);
    umask(mask);
    return mask;
}

// The start of the names of the temporaries made beside `path`.
static std::string TemporaryPrefix(const std::string& path) {
    const size_t slash = path.rfind('/');
    // Keeps the slash, so "d/a" gives "d/.a.~tmp-" and a bare name stays relative.
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return dir + "." + NameOf(path) + TemporaryMark;
}

bool IsTemporaryName(const std::string& name, const std::string& base) {
    const std::string prefix = "." + base + TemporaryMark;
    // For base "a" the prefix has 8 characters, so only names of 24 pass; the loop then checks
    // exactly the sixteen digits.
    if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
}

// Out of line: a batch run's small stack then holds its frame only while it runs.
[[gnu::noinline]] Descriptor CreateTemporary(const std::string& path, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // An unpredictable name: nobody can claim it beforehand.
        uint64_t random = 0;
        if (getrandom(&random, sizeof random, 0) != sizeof random) random ^= static_cast<uint64_t>(clock());
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
        temp = TemporaryPrefix(path) + suffix;
        // O_EXCL fails with EEXIST on a name already taken, even by a link.
        Descriptor fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Valid()) {
            // The umask may have cut the bits given to open: 0277 would leave 0400.
            if (fchmod(fd.Get(), 0600) != 0) {
                // unlink may change errno, which tells the caller why this failed.
                const int err = errno;
                unlink(temp.c_str());
                errno = err;
                return Descriptor();
            }
            return fd;
        }
        // Only a taken name is worth another try.
        if (errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return Descriptor();
}

}  // namespace quentar::file_internal
