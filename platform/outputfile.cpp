// Opening and writing a report file over POSIX.
#include "platform/outputfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <utility>
#include <vector>

#include "platform/filelock.h"
#include "platform/system.h"

namespace quentar {

namespace {

// As many links as the kernel follows in one path.
constexpr int MaxLinks = 40;

static_assert(OutputWaitSeconds % 60 == 0, "the message counts whole minutes");

constexpr int OutputFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The components of `path` in order. A trailing slash adds ".", so that
// the name must be a directory, as the kernel would have it.
std::deque<std::string> Components(const std::string& path) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.emplace_back(path, start, end - start);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.empty() || path.back() == '/') parts.emplace_back(".");
    return parts;
}

bool OwnedByUserOrRoot(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

// Why a link in the directory `dir` must not be followed; "" when it may.
// A link that the user or root made in a directory that no other user can
// change is the user's own way to a file (/dev/stdout is one); any other
// could be another user's way to aim this run, often root's, at any file.
std::string LinkDistrust(const struct stat& link, const struct stat& dir) {
    if (!OwnedByUserOrRoot(link)) return "is a symbolic link that another user made";
    if (!OwnedByUserOrRoot(dir)) return "is a symbolic link in a directory that another user owns";
    if (dir.st_mode & S_IWOTH) return "is a symbolic link in a directory that other users can write to";
    return "";
}

// Why the existing file `file` in the directory `dir` must not be written;
// "" when it may. A sticky directory that anyone may write to (/tmp) keeps
// each file to its owner, so a file there that neither the user nor the
// directory's owner owns is another user's, put in the name's place before
// this run to be handed the report: a FIFO they read, or a file they can
// read and change afterwards. Refused as the kernel's protected_regular
// and protected_fifos rules refuse it, whatever the system has them set to.
std::string PlantedFileDistrust(const struct stat& file, const struct stat& dir) {
    if (!(dir.st_mode & S_ISVTX) || !(dir.st_mode & S_IWOTH)) return "";
    if (!S_ISREG(file.st_mode) && !S_ISFIFO(file.st_mode)) return "";
    if (file.st_uid == geteuid() || file.st_uid == dir.st_uid) return "";
    return "is another user's file in a sticky directory that other users can write to";
}

bool OnProc(int fd) {
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The text of the link opened as `link` (O_PATH | O_NOFOLLOW).
bool LinkText(int link, std::string& text) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlinkat(link, "", buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buffer.size()) {
            text.assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Standard output or error when it writes to the file `st` describes; -1
// when neither does.
int StandardStreamOf(const struct stat& st) {
    for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat target {};
        if (fstat(stream, &target) == 0 && SameFile(target, st) &&
            (fcntl(stream, F_GETFL) & O_ACCMODE) != O_RDONLY)
            return stream;
    }
    return -1;
}

// The walk through a path: the directory reached so far, the components
// still to go, and the path as walked, for messages.
class PathWalk {
public:
    explicit PathWalk(const std::string& path) : absolute_(!path.empty() && path[0] == '/'), rest_(Components(path)) {
        if (absolute_) walked_ = "/";
        if (path.empty()) rest_.clear();
    }

    // Opens the file; the result holds the descriptor or the reason.
    OutputFile Open() {
        OutputFile result;
        if (rest_.empty()) {
            result.error = SystemError(ENOENT);
            return result;
        }
        dir_.Reset(open(absolute_ ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir_.Valid()) {
            result.error = SystemError(errno);
            return result;
        }
        while (rest_.size() > 1) {
            if (!Step(result)) return result;
        }
        OpenLast(result);
        return result;
    }

    // The directory that holds the opened file, and the file's name in it.
    int Directory() const { return dir_.Get(); }
    const std::string& Name() const { return name_; }
    bool Created() const { return created_; }

private:
    std::string Here(const std::string& name) const { return walked_ + name; }

    void Fail(OutputFile& result, int err) { result.error = SystemError(err); }

    // Goes through one directory component.
    bool Step(OutputFile& result) {
        const std::string name = rest_.front();
        rest_.pop_front();
        Descriptor next(openat(dir_.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next.Valid() || fstat(next.Get(), &st) != 0) {
            Fail(result, errno);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            Enter(std::move(next), name);
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            Fail(result, ENOTDIR);
            return false;
        }
        bool onProc = false;
        if (!Follow(next.Get(), st, name, result, onProc)) return false;
        if (onProc) {
            // One of the kernel's own links (/proc/self, /proc/self/fd/1):
            // it leads straight to what it stands for, and nobody can plant
            // one there, so the kernel follows it.
            Descriptor target(openat(dir_.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!target.Valid()) {
                Fail(result, errno);
                return false;
            }
            Enter(std::move(target), name);
        }
        return true;
    }

    void Enter(Descriptor next, const std::string& name) {
        dir_ = std::move(next);
        walked_ = Here(name) + "/";
    }

    // Judges the link `name` (opened as `link`, described by `st`) in the
    // current directory. A link the kernel must follow itself sets
    // `onProc`; any other puts its text in front of the components to go.
    bool Follow(int link, const struct stat& st, const std::string& name, OutputFile& result, bool& onProc) {
        if (++links_ > MaxLinks) {
            Fail(result, ELOOP);
            return false;
        }
        struct stat dir {};
        if (fstat(dir_.Get(), &dir) != 0) {
            Fail(result, errno);
            return false;
        }
        if (const std::string why = LinkDistrust(st, dir); !why.empty()) {
            result.refused = true;
            result.error = Here(name) + " " + why;
            return false;
        }
        onProc = OnProc(dir_.Get());
        if (onProc) return true;
        std::string text;
        if (!LinkText(link, text)) {
            Fail(result, errno);
            return false;
        }
        if (text.empty()) {
            Fail(result, ENOENT);
            return false;
        }
        if (text[0] == '/') {
            dir_.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!dir_.Valid()) {
                Fail(result, errno);
                return false;
            }
            walked_.assign(1, '/');  // assign(1, ...): GCC 12 warns falsely on = "/"
        }
        std::deque<std::string> target = Components(text);
        rest_.insert(rest_.begin(), target.begin(), target.end());
        return true;
    }

    // Opens the last component, following a link in its place by the same
    // rules (and then walking on along its text).
    void OpenLast(OutputFile& result) {
        for (int attempt = 0;;) {
            name_ = rest_.front();
            created_ = false;
            Descriptor fd(openat(dir_.Get(), name_.c_str(), OutputFlags | O_EXCL | O_NOFOLLOW, 0666));
            if (fd.Valid()) {
                created_ = true;
            } else if (errno == EEXIST) {
                // There already: opened without O_CREAT, so that the kernel's
                // own protected_regular setting does not decide, and whether
                // another user planted it is judged below alike everywhere.
                fd.Reset(openat(dir_.Get(), name_.c_str(), (OutputFlags & ~O_CREAT) | O_NOFOLLOW));
                if (!fd.Valid() && errno == ENOENT && ++attempt < 3) continue;  // removed meanwhile
            }
            if (fd.Valid()) {
                if (!created_ && !Trusted(fd.Get(), result)) return;
                result.fd = std::move(fd);
                return;
            }
            const int err = errno;
            if (err != ELOOP) {
                struct stat st {};
                if (err == ENXIO && fstatat(dir_.Get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISFIFO(st.st_mode))
                    result.error = "no process is reading from this FIFO";
                else
                    Fail(result, err);
                return;
            }
            // A symbolic link in the file's place.
            Descriptor link(openat(dir_.Get(), name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (!link.Valid() || fstat(link.Get(), &st) != 0 || !S_ISLNK(st.st_mode)) {
                // Changed since the open: looked at again, a few times at most.
                if (++attempt < 3) continue;
                Fail(result, link.Valid() ? ELOOP : errno);
                return;
            }
            rest_.pop_front();
            bool onProc = false;
            if (!Follow(link.Get(), st, name_, result, onProc)) return;
            if (onProc) {
                if (HeldDescriptor(result)) return;
                result.fd.Reset(openat(dir_.Get(), name_.c_str(), OutputFlags, 0666));
                if (!result.fd.Valid()) Fail(result, errno);
                return;
            }
            while (rest_.size() > 1) {
                if (!Step(result)) return;
            }
            attempt = 0;
        }
    }

    // Whether the file that was there already, opened as `fd`, may be
    // written; false with the reason when another user may have planted it.
    bool Trusted(int fd, OutputFile& result) {
        struct stat file {}, dir {};
        if (fstat(fd, &file) != 0 || fstat(dir_.Get(), &dir) != 0) {
            Fail(result, errno);
            return false;
        }
        if (const std::string why = PlantedFileDistrust(file, dir); !why.empty()) {
            result.refused = true;
            result.error = Here(name_) + " " + why;
            return false;
        }
        return true;
    }

    // A link in the program's own descriptor folder (/proc/self/fd/N, where
    // /dev/stdout, /dev/stderr and /dev/fd/N lead) stands for a descriptor
    // that the program holds: the report goes through a copy of it. Opened
    // again by name, it would be judged on the file's own permissions,
    // which a pipe or socket that another user made (cron makes its pipes
    // as root) does not give, and a socket cannot be opened at all. False
    // when the link is in another folder of the kernel's.
    bool HeldDescriptor(OutputFile& result) {
        struct stat here {};
        if (fstat(dir_.Get(), &here) != 0) return false;
        bool own = false;
        for (const char* folder : {"/proc/self/fd", "/proc/thread-self/fd"}) {
            struct stat st {};
            if (stat(folder, &st) == 0 && SameFile(st, here)) own = true;
        }
        if (!own) return false;
        int held = 0;
        for (const char ch : name_) {
            if (ch < '0' || ch > '9' || held > 100'000'000) return false;
            held = held * 10 + (ch - '0');
        }
        const int flags = fcntl(held, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
            Fail(result, EBADF);  // as a shell says of a redirection to it
            return true;
        }
        std::fflush(nullptr);  // what was printed comes first
        result.fd.Reset(fcntl(held, F_DUPFD_CLOEXEC, 0));
        if (!result.fd.Valid()) Fail(result, errno);
        result.held = true;
        return true;
    }

    bool absolute_;
    Descriptor dir_;
    std::deque<std::string> rest_;
    std::string walked_;
    std::string name_;
    bool created_ = false;
    int links_ = 0;
};

}  // namespace

OutputFile OpenOutputFile(const std::string& path, const std::string& guarded) {
    // Opened without O_TRUNC: the file is emptied only once it is known not
    // to be the guarded one.
    PathWalk walk(path);
    OutputFile result = walk.Open();
    if (!result.fd.Valid()) return result;
    const int fd = result.fd.Get();
    struct stat st {};
    int err = 0;
    const std::string lockFile = guarded + LockFileSuffix;
    // Whether `name` is the file opened.
    auto opened = [&st](const std::string& name) {
        struct stat other {};
        return lstat(name.c_str(), &other) == 0 && SameFile(other, st);
    };
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (const bool dataFile = opened(guarded); dataFile || opened(lockFile)) {
        result.fd.Reset();
        result.error = dataFile ? "it is the data file " + guarded : "it is the data file's lock file " + lockFile;
        // A refused report leaves no empty data file behind: the file made
        // just now goes again while nobody else has used it.
        struct stat made {};
        if (walk.Created() && fstatat(walk.Directory(), walk.Name().c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(made, st) && made.st_size == 0 && made.st_nlink == 1)
            unlinkat(walk.Directory(), walk.Name().c_str(), 0);
        return result;
    } else if (result.held) {
        // Written at its place, its flags left as its owner set them: a
        // descriptor that another process made non-blocking is waited for
        // under the bound.
        result.bounded = (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
        return result;
    } else if (const int stream = StandardStreamOf(st); stream >= 0 && S_ISREG(st.st_mode)) {
        // The file that standard output or error goes to, named as itself
        // (the log a cron line appends to): written through that stream's
        // own descriptor, at its place, instead of emptying what it holds.
        std::fflush(stream == STDOUT_FILENO ? stdout : stderr);  // what was printed comes first
        result.fd.Reset(fcntl(stream, F_DUPFD_CLOEXEC, 0));
        if (!result.fd.Valid()) result.error = SystemError(errno);
        return result;
    } else if (S_ISREG(st.st_mode)) {
        if (ftruncate(fd, 0) != 0) err = errno;
    } else if (!isatty(fd) && stream < 0) {
        // A FIFO or device that someone else reads: written without
        // blocking, so a reader that stops reading cannot hold the run.
        result.bounded = true;
    }
    if (err == 0 && !result.bounded) {
        // Written as it takes it: the program's own standard output or
        // error may be read as slowly as its reader likes, and a terminal
        // may be held by the user.
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
    }
    if (err != 0) {
        result.fd.Reset();
        result.error = SystemError(err);
    }
    return result;
}

bool WriteOutputFile(const OutputFile& file, const void* data, size_t length, std::string& error) {
    const int fd = file.fd.Get();
    if (!file.bounded) {
        if (WriteAll(fd, data, length)) return true;
        error = SystemError(errno);
        return false;
    }
    // Polled a few times a second against the clock, so the bound needs
    // neither a timer nor a signal.
    constexpr int PollMs = 100;
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const auto* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n > 0) {
            p += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec >= OutputWaitSeconds) {
                error = "nothing read the report within " + std::to_string(OutputWaitSeconds / 60) + " minutes";
                return false;
            }
            struct pollfd ready {fd, POLLOUT, 0};
            poll(&ready, 1, PollMs);
            continue;
        }
        error = SystemError(n == 0 ? ENOSPC : errno);
        return false;
    }
    return true;
}

}  // namespace quentar
