// The data file's lock over POSIX open-file locks.
#include "platform/filelock.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/filenames.h"
#include "platform/system.h"

namespace quentar {

using namespace file_internal;

namespace {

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

// Trades back of another's lock file after which a run that swapped out a
// stranger gives up on getting its own file back.
constexpr int MaxLockTrades = 1000;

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
        // Swapped: what was at the name is now under the private one. What
        // was looked at goes, and so does anything else that is no lock
        // file (a directory that holds anything stays, moved aside under
        // the private name). A writer's lock file that came meanwhile may
        // be held: it is traded back to the name until this run's own file
        // comes back under the private name. Where several runs that looked
        // at the same stranger trade at once, one's trade can bring it
        // another's file instead of its own; each run trading on until it
        // holds its own is what puts the held one back at the name. Every
        // file traded stays locked by its maker meanwhile, so that nobody
        // takes a lock on it.
        struct stat own {};
        if (fstat(fd.Get(), &own) != 0) return fail("it cannot be made: " + SystemError(errno));
        for (int trades = 0;; ++trades) {
            struct stat swapped {};
            if (lstat(temp.c_str(), &swapped) != 0) return Placed::Raced;  // taken from under the private name
            if (SameFile(swapped, own)) {
                unlink(temp.c_str());
                return Placed::Raced;
            }
            if (SameFile(swapped, *found) || Judge(swapped, rules) == Found::Foreign) {
                if (S_ISDIR(swapped.st_mode))
                    rmdir(temp.c_str());
                else
                    unlink(temp.c_str());
                break;
            }
            // Left under the private name where the trades never end: a
            // writer's lock file is never removed on a guess.
            if (trades == MaxLockTrades ||
                renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, lockPath.c_str(), RENAME_EXCHANGE) != 0)
                return Placed::Raced;
            sched_yield();
        }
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
    SleepMilliseconds(ms);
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
