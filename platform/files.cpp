// Reading whole files, the safe save and the data file's lock over POSIX.
#include "platform/files.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace quentar {

namespace {

// What a node that is no regular file is, in a message.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

}  // namespace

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
        result.outcome = errno == ELOOP && !follow ? ReadOutcome::SymbolicLink
                         : errno == ENOENT         ? ReadOutcome::Missing
                                                   : ReadOutcome::Unreadable;
        if (result.outcome == ReadOutcome::Unreadable) result.error = SystemError(errno);
        return result;
    }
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

namespace {

void SetHiddenOnFat(int fd) {
    uint32_t attributes = 0;
    if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) != 0) return;  // not FAT
    attributes = ATTR_HIDDEN;
    ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attributes);
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's umask. Read by setting it and putting it back, which is
// safe here: saves and locks run while no other thread creates files.
mode_t CurrentUmask() {
    const mode_t mask = umask(0077);
    umask(mask);
    return mask;
}

// Whether `gid` is among the groups of the user `uid`: this process's own
// groups for itself, the user database's for another user (one that the
// database does not know is in no group).
bool UserInGroup(uid_t uid, gid_t gid) {
    if (uid == geteuid()) {
        if (getegid() == gid) return true;
        const int n = getgroups(0, nullptr);
        if (n <= 0) return false;
        std::vector<gid_t> groups(static_cast<size_t>(n));
        const int got = getgroups(n, groups.data());
        return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
    }
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    if (entry.pw_gid == gid) return true;
    std::vector<gid_t> groups(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0)
            return std::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
        if (count <= static_cast<int>(groups.size())) return false;
        groups.resize(static_cast<size_t>(count));
    }
}

// Whether the user `uid` may write the data file `data` by that user's own
// rights: root, its owner, a member of its group where the group may write
// it, or anyone where anyone may. A file's group says nothing of who made
// it (a setgid directory gives every new file its group).
bool IsWriterOf(uid_t uid, const struct stat& data) {
    return uid == 0 || uid == data.st_uid || (data.st_mode & S_IWOTH) != 0 ||
           ((data.st_mode & S_IWGRP) != 0 && UserInGroup(uid, data.st_gid));
}

// The start of the names of the temporaries made beside `path`.
std::string TemporaryPrefix(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return dir + "." + NameOf(path) + TemporaryMark;
}

// Whether `name` is one of the temporaries made beside the file `base`.
bool IsTemporaryName(const std::string& name, const std::string& base) {
    const std::string prefix = "." + base + TemporaryMark;
    if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
}

// A new temporary file beside `path`, mode 0600 whatever the umask: no one
// but its owner can open it. None on failure.
[[gnu::noinline]] Descriptor CreateTemporary(const std::string& path, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // An unpredictable name: nobody can claim it beforehand.
        uint64_t random = 0;
        if (getrandom(&random, sizeof random, 0) != sizeof random) random ^= static_cast<uint64_t>(clock());
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
        temp = TemporaryPrefix(path) + suffix;
        Descriptor fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Valid()) {
            if (fchmod(fd.Get(), 0600) != 0) {
                const int err = errno;
                unlink(temp.c_str());
                errno = err;
                return Descriptor();
            }
            return fd;
        }
        if (errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return Descriptor();
}

// A write that the file size limit (ulimit -f) would cut short fails
// before it starts, so that no file is left half written.
bool WithinSizeLimit(size_t length) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    if (length <= limit.rlim_cur) return true;
    errno = EFBIG;
    return false;
}

// The new file in place of the old one: a temporary beside it, given its
// final owner and group, every byte written and flushed, given `mode`, then
// renamed over it. The owner and group are the old file's (`old`), or this
// user's when there is none to keep. False with `kept` cleared when the
// temporary could not be given the old file's owner and group, or not be
// made in a directory this user may not write to (nothing is left then:
// the caller writes in place instead); false with errno set on any other
// failure.
[[gnu::noinline]] bool ReplaceFile(const std::string& path, const struct stat* old, mode_t mode, const void* data,
                                   size_t length, bool hidden, bool& kept) {
    kept = true;
    std::string temp;
    Descriptor fd = CreateTemporary(path, temp);
    if (!fd.Valid()) {
        // A directory this user may not write to: a file that is there can
        // still be written in place.
        kept = old == nullptr || (errno != EACCES && errno != EPERM);
        return false;
    }
    bool ok = true;
    struct stat made {};
    ok = fstat(fd.Get(), &made) == 0;
    if (ok && old) {
        // Root gives the file back to its owner; an owner keeps its group
        // where it may. Anyone else, or a group the owner may not give,
        // would change the file's owner or group: then it is written in place.
        if (made.st_uid != old->st_uid || made.st_gid != old->st_gid) {
            const uid_t uid = geteuid() == 0 ? old->st_uid : static_cast<uid_t>(-1);
            if (fchown(fd.Get(), uid, old->st_gid) != 0 || fstat(fd.Get(), &made) != 0 ||
                made.st_uid != old->st_uid || made.st_gid != old->st_gid) {
                kept = false;
                ok = false;
            }
        }
    }
    ok = ok && WithinSizeLimit(length) && WriteAll(fd.Get(), data, length);
    ok = ok && fsync(fd.Get()) == 0;
    if (ok && hidden) SetHiddenOnFat(fd.Get());
    // Given last, so that a temporary that a kill leaves behind is still
    // 0600, as the clean-up expects.
    ok = ok && fchmod(fd.Get(), mode) == 0;
    int saved = errno;
    if (fd.Close() != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = saved;
        return false;
    }
    // Make the rename itself durable.
    const Descriptor dir(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) fsync(dir.Get());
    return true;
}

// The new contents written into the old file itself, which keeps its
// inode, owner, group and mode: only a regular file of one link that is
// still the file `old` describes. Room is reserved and the size limit
// checked before the first byte changes, so that a full disk or a limit
// leaves the old contents. The new contents go in with zeros up to the old
// length in one write and are flushed; only then is the file cut to the new
// length and flushed again. A kill between the two leaves the new table
// with a tail of zeros, which loads as the new table. A write, cut or
// flush that fails puts the old bytes back, so that a failure never leaves
// a mix of the two. Written, the name must still lead to this file: one
// that another run replaced meanwhile makes the save fail.
[[gnu::noinline]] bool WriteInPlace(const std::string& path, const struct stat& old, const void* data,
                                    size_t length, bool hidden, std::string& error) {
    constexpr int Flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Descriptor fd(open(path.c_str(), O_RDWR | Flags));
    if (!fd.Valid() && errno == EACCES) fd.Reset(open(path.c_str(), O_WRONLY | Flags));
    if (!fd.Valid()) {
        error = errno == ELOOP ? path + " is a symbolic link" : SystemError(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        error = SystemError(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || !SameFile(st, old)) {
        error = path + " was replaced while it was saved";
        return false;
    }
    if (st.st_nlink != 1) {
        error = path + " has other links";
        return false;
    }
    // The old contents, kept to be put back, and the zeros written over the
    // old tail: not for a file far larger than any table, which only a
    // damaged one is (a kill leaves that one damaged, as it was).
    constexpr off_t MaxKept = 1 << 20;
    const size_t padded = std::max(length, static_cast<size_t>(std::min(st.st_size, MaxKept)));
    if (!WithinSizeLimit(padded) ||
        (static_cast<off_t>(padded) > st.st_size &&
         fallocate(fd.Get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(padded)) != 0 && errno != EOPNOTSUPP)) {
        error = SystemError(errno);
        return false;
    }
    std::string previous(static_cast<size_t>(std::min(st.st_size, MaxKept)), '\0');
    size_t kept = st.st_size > MaxKept ? SIZE_MAX : 0;
    while (kept < previous.size()) {
        const ssize_t n = pread(fd.Get(), previous.data() + kept, previous.size() - kept, static_cast<off_t>(kept));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // not readable (a file open for writing only): nothing to put back
        kept += static_cast<size_t>(n);
    }
    const bool restorable = kept == previous.size();
    std::string image(padded, '\0');
    std::memcpy(image.data(), data, length);
    const bool ok = WriteAllAt(fd.Get(), image.data(), image.size(), 0) && fsync(fd.Get()) == 0 &&
                    ftruncate(fd.Get(), static_cast<off_t>(length)) == 0 && fsync(fd.Get()) == 0;
    if (!ok) {
        // The old bytes back, and zeros over whatever the new table put
        // beyond them, so that even where the cut fails too the file loads
        // as the old table.
        error = SystemError(errno);
        if (restorable) {
            previous.resize(std::max(previous.size(), image.size()), '\0');
            if (WriteAllAt(fd.Get(), previous.data(), previous.size(), 0)) {
                fsync(fd.Get());
                if (ftruncate(fd.Get(), st.st_size) == 0) fsync(fd.Get());
            }
        }
        return false;
    }
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0 || !SameFile(named, st)) {
        error = path + " was replaced by another run while this one wrote it; this run's table is not in it";
        return false;
    }
    if (hidden) SetHiddenOnFat(fd.Get());
    return true;
}

// The replace and the write in place stay out of line (as does the
// temporary's creation): a batch run's small stack then holds the frames of
// the one way a save takes, not of all of them.
[[gnu::noinline]] bool WriteFileUnguarded(const std::string& path, const void* data, size_t length, bool hidden,
                                          std::string& error) {
    struct stat old {};
    const bool replacing = lstat(path.c_str(), &old) == 0;
    if (!replacing && errno != ENOENT) {
        error = SystemError(errno);
        return false;
    }
    if (replacing) {
        // Whoever put a link or another node in the file's place is told
        // so: it is neither written through nor quietly replaced.
        if (!S_ISREG(old.st_mode)) {
            error = path + " is " + KindOf(old.st_mode);
            return false;
        }
        if ((old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            error = "the file is read-only";
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            error = SystemError(errno);
            return false;
        }
    }
    // The read and write bits alone: of the old file, or 0666 less the
    // umask for a new one.
    const mode_t mode = replacing ? (old.st_mode & 0666) : (0666 & ~CurrentUmask());
    bool kept = true;
    if (ReplaceFile(path, replacing ? &old : nullptr, mode, data, length, hidden, kept)) return true;
    // Written in place where the replace could not keep the owner and
    // group, or could not be made at all in a directory this user may not
    // write to.
    if (!kept && replacing) return WriteInPlace(path, old, data, length, hidden, error);
    error = SystemError(errno);
    return false;
}

// Runs `write` with Ctrl-C, SIGTERM and SIGHUP held: in the middle they
// would leave the temporary file behind; they wait the moment until it is
// in place or removed. A write beyond the file size limit fails (EFBIG)
// instead of ending the program by SIGXFSZ.
template <typename Write>
bool WithSignalsHeld(Write write) {
    sigset_t block, previous;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    struct sigaction ignore {}, fileSize {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &fileSize);
    const bool ok = write();
    sigaction(SIGXFSZ, &fileSize, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const void* data, size_t length, bool hidden,
                         std::string& error) {
    return WithSignalsHeld([&] { return WriteFileUnguarded(path, data, length, hidden, error); });
}

bool PublishFile(const std::string& path, const void* data, size_t length, mode_t mode, std::string& error) {
    return WithSignalsHeld([&] {
        struct stat old {};
        if (lstat(path.c_str(), &old) == 0 && !S_ISREG(old.st_mode)) {
            // A link, device or FIFO (/dev/stdout) is not replaced by a file.
            error = path + " is not a regular file";
            return false;
        }
        bool kept = true;
        if (ReplaceFile(path, nullptr, mode, data, length, false, kept)) return true;
        error = SystemError(errno);
        return false;
    });
}

void RemoveLeftTemporaries(const std::string& path, uint64_t maxBytes) {
    const std::string base = NameOf(path);
    const std::string lockBase = base + LockFileSuffix;
    struct stat data {};
    const bool present = lstat(path.c_str(), &data) == 0 && S_ISREG(data.st_mode);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    DIR* dir = opendir(DirectoryOf(path).c_str());
    if (!dir) return;
    while (const struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsTemporaryName(name, base) && !IsTemporaryName(name, lockBase)) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool ours = S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 07777) == 0600 &&
                          static_cast<uint64_t>(st.st_size) <= maxBytes &&
                          now.tv_sec - st.st_mtim.tv_sec >= LeftTemporarySeconds &&
                          (st.st_uid == 0 || st.st_uid == geteuid() || (present && st.st_uid == data.st_uid));
        if (ours) unlinkat(dirfd(dir), name.c_str(), 0);
    }
    closedir(dir);
}

namespace {

constexpr int LockFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A write lock of the whole open file, which only a descriptor open for
// writing can take: no reader can hold it or a read lock on it. False with
// errno set when it is not taken.
bool LockWhole(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;
    whole.l_pid = 0;
    return fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

// What the lock file must be, judged from the data file as it is now.
struct LockRules {
    bool dataPresent = false;
    struct stat data {};
    mode_t mode = 0;       // the lock file's bits: the data file's write bits
    bool maySave = false;  // this user may write the data file, or make it
};

LockRules RulesFor(const std::string& dataFile) {
    LockRules rules;
    if (lstat(dataFile.c_str(), &rules.data) == 0) {
        rules.dataPresent = true;
        rules.mode = rules.data.st_mode & 0222;
        rules.maySave = S_ISREG(rules.data.st_mode) && rules.mode != 0 && access(dataFile.c_str(), W_OK) == 0;
    } else if (errno == ENOENT) {
        rules.mode = 0222 & ~CurrentUmask();
        rules.maySave = rules.mode != 0 && access(DirectoryOf(dataFile).c_str(), W_OK | X_OK) == 0;
    }
    return rules;
}

// What is found at the lock file's name.
enum class Found {
    Usable,     // a lock file as a writer makes it: locked, or waited for
    WrongBits,  // a writer's, which lets fewer open it than the data file's bits say: locked, then replaced
    Foreign,    // anything else: never opened, waited for or changed; replaced where this user may
};

Found Judge(const struct stat& st, const LockRules& rules) {
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size != 0) return Found::Foreign;
    const mode_t bits = st.st_mode & 07777;
    // A read bit lets a reader take a read lock that keeps every writer out.
    if ((bits & ~0222) != 0) return Found::Foreign;
    if (!rules.dataPresent) return st.st_uid == 0 || st.st_uid == geteuid() ? Found::Usable : Found::Foreign;
    if (!S_ISREG(rules.data.st_mode) || !IsWriterOf(st.st_uid, rules.data)) return Found::Foreign;
    // Whom its bits let in beyond the data file's writers makes it another's.
    const bool groupMatches = st.st_gid == rules.data.st_gid;
    const mode_t allowed = rules.mode & ~(groupMatches ? 0 : S_IWGRP);
    if ((bits & ~allowed) != 0) return Found::Foreign;
    return bits == rules.mode && (groupMatches || (rules.mode & S_IWGRP) == 0) ? Found::Usable : Found::WrongBits;
}

// `found` in a message.
std::string Describe(const struct stat& found, Found judged) {
    if (!S_ISREG(found.st_mode)) return KindOf(found.st_mode);
    if (judged == Found::WrongBits) return "a lock file that lets fewer users open it than may write the data file";
    if (found.st_nlink != 1) return "a file of several names";
    if (found.st_size != 0) return "a file that holds data";
    return "a file of a user who may not write the data file";
}

enum class Placed { Yes, Raced, Failed };

// A fresh lock file, made under a private name and locked before anyone
// else can open it, given the data file's owner (by root) and group and its
// write bits, then put at `lockPath`: where nothing is (`found` null), or
// in place of what `found` describes, which is swapped out and removed (an
// empty directory is removed first; one that holds anything stays). Raced
// when the name changed meanwhile: the caller looks again.
Placed PlaceFreshLock(const std::string& lockPath, const LockRules& rules, const struct stat* found,
                      Found judged, Descriptor& out, std::string& problem) {
    std::string temp;
    Descriptor fd = CreateTemporary(lockPath, temp);
    if (!fd.Valid()) {
        // A directory removed meanwhile takes no save either: nothing to say.
        if (errno != ENOENT) problem = "it cannot be made: " + SystemError(errno);
        return Placed::Failed;
    }
    auto fail = [&](const std::string& why) {
        unlink(temp.c_str());
        problem = why;
        return Placed::Failed;
    };
    if (!LockWhole(fd.Get())) return fail("the file system cannot lock files: " + SystemError(errno));
    // Of the data file's owner and group, so that they may replace it in
    // turn.
    const uid_t uid = geteuid() == 0 ? rules.data.st_uid : static_cast<uid_t>(-1);
    if (rules.dataPresent && fchown(fd.Get(), uid, rules.data.st_gid) != 0) {
        // A user outside the data file's group cannot give it that group:
        // it keeps the user's, and the next writer replaces it.
    }
    if (fchmod(fd.Get(), rules.mode) != 0) return fail("it cannot be made: " + SystemError(errno));
    const std::string what = found ? Describe(*found, judged) : "";
    // Where nothing is: put there unless something came meanwhile.
    const auto putNew = [&]() {
        if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, lockPath.c_str(), RENAME_NOREPLACE) == 0) return Placed::Yes;
        if (errno == EEXIST) {
            unlink(temp.c_str());
            return Placed::Raced;
        }
        if (errno != EINVAL && errno != ENOSYS) return fail("it cannot be made: " + SystemError(errno));
        // A file system without the flag: a second name, which fails where one is.
        if (link(temp.c_str(), lockPath.c_str()) != 0) {
            if (errno != EEXIST) return fail("it cannot be made: " + SystemError(errno));
            unlink(temp.c_str());
            return Placed::Raced;
        }
        unlink(temp.c_str());
        return Placed::Yes;
    };
    if (!found) {
        if (const Placed placed = putNew(); placed != Placed::Yes) return placed;
    } else if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, lockPath.c_str(), RENAME_EXCHANGE) == 0) {
        // Swapped: what was at the name is now under the private one.
        // Another run's lock file that came meanwhile is swapped back;
        // anything else goes (a directory that holds anything stays, moved
        // aside under the private name).
        struct stat swapped {};
        const bool there = lstat(temp.c_str(), &swapped) == 0;
        if (there && !SameFile(swapped, *found) && Judge(swapped, rules) != Found::Foreign) {
            renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, lockPath.c_str(), RENAME_EXCHANGE);
            unlink(temp.c_str());
            return Placed::Raced;
        }
        if (there && S_ISDIR(swapped.st_mode))
            rmdir(temp.c_str());
        else if (there)
            unlink(temp.c_str());
    } else if (errno == ENOENT) {
        unlink(temp.c_str());
        return Placed::Raced;
    } else if (errno == EPERM || errno == EACCES) {
        return fail("it is " + what + ", which this user may not replace");
    } else if (errno != EINVAL && errno != ENOSYS) {
        return fail("it is " + what + ", which cannot be replaced: " + SystemError(errno));
    } else if (S_ISDIR(found->st_mode)) {
        // A file system without the swap: an empty directory is removed
        // first; one that holds anything stays.
        if (rmdir(lockPath.c_str()) != 0 && errno != ENOENT)
            return fail(errno == EPERM || errno == EACCES ? "it is a directory, which this user may not replace"
                                                          : "it is a directory that holds files");
        if (const Placed placed = putNew(); placed != Placed::Yes) return placed;
    } else if (rename(temp.c_str(), lockPath.c_str()) != 0) {
        return fail(errno == EPERM || errno == EACCES ? "it is " + what + ", which this user may not replace"
                                                      : "it is " + what + ", which cannot be replaced: " +
                                                            SystemError(errno));
    }
    struct stat held {}, named {};
    if (fstat(fd.Get(), &held) != 0 || lstat(lockPath.c_str(), &named) != 0 || !SameFile(held, named))
        return Placed::Raced;
    out = std::move(fd);
    return Placed::Yes;
}

// Whether anyone holds a lock on the file `st` describes, as the kernel's
// table of locks (/proc/locks) tells; false where that cannot be read.
bool SomeoneLocks(const struct stat& st) {
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return false;
    char line[256];
    bool held = false;
    while (!held && std::fgets(line, sizeof line, locks)) {
        if (std::strstr(line, "->")) continue;  // a waiter, not a holder
        // "1: OFDLCK ADVISORY  WRITE -1 fe:00:15674043 0 EOF": the device's
        // major and minor number in hexadecimal, then the inode.
        for (char* field = std::strtok(line, " "); field; field = std::strtok(nullptr, " ")) {
            unsigned major = 0, minor = 0;
            unsigned long long inode = 0;
            if (std::sscanf(field, "%x:%x:%llu", &major, &minor, &inode) == 3) {
                held = major == major(st.st_dev) && minor == minor(st.st_dev) && inode == st.st_ino;
                break;
            }
        }
    }
    std::fclose(locks);
    return held;
}

bool SleepPause(void*, int ms) {
    const struct timespec pause {ms / 1000, (ms % 1000) * 1'000'000L};
    nanosleep(&pause, nullptr);
    return true;
}

}  // namespace

DataFileLock::DataFileLock(const std::string& dataFile, int waitSeconds, bool mayPlace, Pause pause,
                           void* context) {
    const std::string lockPath = dataFile + LockFileSuffix;
    if (!pause) pause = SleepPause;
    // Retried a few times a second rather than waited for in the kernel,
    // so the wait has an end that needs neither a timer nor a signal, and
    // the console can give it up.
    constexpr int RetryMs = 100;
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    // One pause of the wait for another holder; false when the wait is
    // over after `seconds` (Busy) or given up.
    const auto waitMore = [&](int seconds) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= seconds) {
            busy_ = true;
            return false;
        }
        if (!pause(context, RetryMs)) {
            givenUp_ = true;
            return false;
        }
        return true;
    };
    // A name that keeps changing under this run's hands is given up on.
    for (int races = 0; races < 100; ++races) {
        const LockRules rules = RulesFor(dataFile);
        const bool placer = mayPlace && rules.maySave;
        struct stat named {};
        Found judged = Found::Foreign;
        const bool there = lstat(lockPath.c_str(), &named) == 0;
        if (!there && errno != ENOENT) {
            if (placer) problem_ = SystemError(errno);
            return;
        }
        if (there) judged = Judge(named, rules);
        if (there && judged != Found::Foreign) {
            Descriptor fd(open(lockPath.c_str(), LockFlags));
            struct stat held {};
            if (fd.Valid() && fstat(fd.Get(), &held) == 0 && SameFile(held, named)) {
                if (LockWhole(fd.Get())) {
                    // It counts only if the name still leads to the file
                    // that was locked, and not to one put in its place.
                    struct stat now {};
                    if (lstat(lockPath.c_str(), &now) != 0 || !SameFile(now, held)) continue;
                    if (judged == Found::WrongBits && placer) {
                        // Its bits follow the data file's again: a fresh one
                        // takes its place while this one is held.
                        std::string ignored;
                        Descriptor fresh;
                        if (PlaceFreshLock(lockPath, rules, &named, judged, fresh, ignored) == Placed::Yes) {
                            fd_ = std::move(fresh);
                            return;
                        }
                        // Where it is no longer at the name (another run put
                        // one of its own there meanwhile), it counts no more.
                        if (lstat(lockPath.c_str(), &now) != 0 || !SameFile(now, held)) continue;
                    }
                    fd_ = std::move(fd);
                    return;
                }
                const int err = errno;
                if (err == EINTR) continue;
                if (err != EAGAIN && err != EACCES) {
                    if (placer) problem_ = "the file system cannot lock files: " + SystemError(err);
                    return;
                }
                // Held by another writer: waited for.
                if (!waitMore(waitSeconds)) return;
                races = 0;
                continue;
            }
            if (fd.Valid() || errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;  // changed: afresh
            // Its bits keep this user out: replaced below, where this user
            // may save, as one that a writer made for fewer writers; whoever
            // holds it is waited for first.
            judged = Found::WrongBits;
            if (placer && SomeoneLocks(named)) {
                if (!waitMore(waitSeconds)) return;
                races = 0;
                continue;
            }
        }
        if (!placer) return;  // a run that does not save goes without the lock
        switch (PlaceFreshLock(lockPath, rules, there ? &named : nullptr, judged, fd_, problem_)) {
        case Placed::Yes: break;
        case Placed::Raced: continue;
        case Placed::Failed: return;
        }
        // One who locked the replaced lock file between the look and the
        // swap is waited for too, this run holding the new one meanwhile.
        while (judged == Found::WrongBits && SomeoneLocks(named))
            if (!waitMore(std::max(waitSeconds, 10))) {
                fd_.Reset();
                return;
            }
        return;
    }
    problem_ = "its name keeps changing";
}

}  // namespace quentar
