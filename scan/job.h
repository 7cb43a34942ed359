// One subtree being measured: its running total, how its walk ended and
// what it met, shared by every thread that reads a part of it. The notes
// are written by the walk (walker.cpp), which knows where each directory
// lies. Private to scan/.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/dirwalk.h"

namespace quentar::scan {

// How the read of a directory, and so the walk of a subtree, ended. Every
// ending but Done stops the subtree: TooBig is OVERFLOW to callers, the
// others are ERROR. NoDescriptor (no descriptor could be had) and Failed
// (any other error) have their cause and place noted in the job.
enum class DirRead { Done, TooBig, OutOfMemory, NoDescriptor, Failed };

struct DirHandle;
struct FdAccount;
struct Pending;

// One subtree being measured.
struct Job {
    const char* dir = nullptr;
    uint64_t cluster = 2048;
    FdAccount* fds = nullptr;
    MountRef mount;  // of the subtree's top, set by its reader before any child is published
    std::atomic<uint64_t> total{0};
    std::atomic<int> outstanding{0};  // entries waiting or being read
    std::atomic<int> stop{0};         // 0 running, else the DirRead that stopped it
    // Stops the subtree with `why` unless it has stopped already: the
    // first reason stands.
    void Stop(DirRead why) {
        int expected = 0;
        stop.compare_exchange_strong(expected, static_cast<int>(why));
    }
    // How the walk ended and, when Done, the size (under the pool's lock).
    DirRead ending = DirRead::Done;
    int32_t size = 0;
    bool done = false;

    // What the walk met. The first failure and the first directory that
    // may not be read are written by the one reader that sets the flag.
    std::atomic<int32_t> unreadable{0};
    std::atomic<bool> unreadableNoted{false};
    std::atomic<bool> failureNoted{false};
    int error = 0;
    std::string failedAt;
    std::string firstUnreadable;

    // Count `p`'s directory, or `name` below `parent`, as one that may not
    // be read.
    void NoteUnreadable(const Pending& p);
    void NoteUnreadable(const char* name, const DirHandle* parent);
    // `p`'s directory could not be opened for lack of permission, below
    // `parentFd` or by `path` (null: below parentFd): count it, or the
    // parent when that refuses to look its entries up.
    void NoteRefusedOpen(const Pending& p, int parentFd, const char* path);
    // Keep `error` at `p`'s directory as the failure of the subtree.
    void NoteFailure(const Pending& p, int error);
    // Take what `other`, a walk of the same subtree, met.
    void TakeNotes(Job& other);
};

}  // namespace quentar::scan
