// Opening a report file over POSIX.
#include "platform/outputfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/system.h"

namespace quentar {

namespace {

// Standard output or error when it writes to the file `st` describes; -1
// when neither does.
int StandardStreamOf(const struct stat& st) {
    for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat target {};
        if (fstat(stream, &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino &&
            (fcntl(stream, F_GETFL) & O_ACCMODE) != O_RDONLY)
            return stream;
    }
    return -1;
}

}  // namespace

Descriptor OpenOutputFile(const std::string& path, const std::string& guarded, std::string& error) {
    // Without O_TRUNC: the file is emptied only once it is known not to be
    // the guarded one.
    constexpr int Flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // Whether this open made the file: one that turns out to be the
    // guarded file is taken away again, so that a refused report leaves no
    // empty data file behind.
    bool created = false;
    Descriptor fd(open(path.c_str(), Flags | O_EXCL | O_NOFOLLOW, 0666));
    if (fd.Valid()) created = true;
    else if (errno == EEXIST) fd.Reset(open(path.c_str(), Flags | O_NOFOLLOW, 0666));
    if (!fd.Valid() && errno == ELOOP) {
        // The name is a symbolic link. One that the user or root made is the
        // user's own way to a file (/dev/stdout is one); one that another
        // user planted in a directory they can write to would let them aim
        // this run, often root's, at any file, so it is not followed.
        struct stat link {};
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != geteuid() &&
            link.st_uid != 0) {
            error = "it is a symbolic link that another user made";
            return Descriptor();
        }
        struct stat target {};
        const bool dangling = stat(path.c_str(), &target) != 0 && errno == ENOENT;
        fd.Reset(open(path.c_str(), Flags, 0666));
        created = fd.Valid() && dangling;
    }
    if (!fd.Valid()) {
        const int err = errno;
        struct stat st {};
        if (err == ENXIO && stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
            error = "no process is reading from this FIFO";
        else
            error = SystemError(err);
        return fd;
    }
    struct stat st {}, data {};
    int err = 0;
    if (fstat(fd.Get(), &st) != 0) {
        err = errno;
    } else if (lstat(guarded.c_str(), &data) == 0 && data.st_dev == st.st_dev && data.st_ino == st.st_ino) {
        error = "it is the data file " + guarded;
        // Still the empty file made just now: nobody else has used it.
        if (created && data.st_size == 0 && S_ISREG(data.st_mode) && data.st_nlink == 1) unlink(guarded.c_str());
        return Descriptor();
    } else if (const int stream = S_ISREG(st.st_mode) ? StandardStreamOf(st) : -1; stream >= 0) {
        // The file that standard output or error goes to (/dev/stdout, or
        // the log a cron line appends to): written through that stream's
        // own descriptor, at its place, instead of emptying what it holds.
        fd.Reset();
        std::fflush(stream == STDOUT_FILENO ? stdout : stderr);  // what was printed comes first
        Descriptor copy(fcntl(stream, F_DUPFD_CLOEXEC, 0));
        if (!copy.Valid()) error = SystemError(errno);
        return copy;
    } else if (S_ISREG(st.st_mode) && ftruncate(fd.Get(), 0) != 0) {
        err = errno;
    } else {
        const int flags = fcntl(fd.Get(), F_GETFL);
        if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
    }
    if (err != 0) {
        error = SystemError(err);
        return Descriptor();
    }
    return fd;
}

}  // namespace quentar
