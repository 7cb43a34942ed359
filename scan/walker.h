// The walk of one subtree, shared by the reference walk and the pool: the
// counted blocks it allocates, the directories waiting to be read, the
// descriptor account, and the Walker that reads one directory at a time.
// Private to scan/.
//
// Ownership: a Pending is owned by exactly one PendingList or PendingPtr at
// a time; a DirHandle is shared (counted) by the entries waiting below it,
// its child handles and a walker standing in it, and goes with the last.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dirwalk.h"
#include "scan/job.h"
#include "scan/limit.h"
#include "scan/measure.h"

namespace quentar::scan {

inline constexpr size_t WalkBufferBytes = 64 * 1024;
// Descriptors a walker holds at most: the directory it stands in and the
// one it opens below it (or, climbing, the one above).
inline constexpr int FdsPerWalker = 2;

// A block of the listing or the walk, counted for MeasureLiveBlocks and
// failed on request of MeasureAllocationFault; null when memory ran out.
void* AllocateBlock(size_t bytes, const char* dir);
void ReleaseBlock(void* block);
// A counted copy of `name`, or null.
char* CopyName(const char* name, const char* dir);

// The descriptors of one measurement. Each walker may hold FdsPerWalker of
// its own; beyond those, directories keep theirs open for their waiting
// children only while `budget` allows, so the walk never asks for more
// descriptors than the process has free when it starts.
struct FdAccount {
    int budget = 0;
    // Whether running out can be passing: the walk started with what it
    // needs, so a shortage comes from elsewhere (the system's table, or
    // other threads) or from other walkers, and a descriptor may come free.
    bool mayWait = false;
    std::atomic<int> kept{0};
    std::atomic<bool> shortage{false};  // an open ran out anyway: keep no more
    // A wait for a descriptor ran its full length in vain: the shortage
    // lasts (the system's table is full), so later opens are tried once,
    // not waited on again for every subtree.
    std::atomic<bool> waitedOut{false};

    bool TryKeep();
    void Unkeep() { kept.fetch_sub(1, std::memory_order_relaxed); }
};

// What may be kept open with `walkers` walkers on `free` descriptors.
int KeptBudget(int free, int walkers);

// A directory that has subdirectories still to be read. Its descriptor is
// kept open while any of them waits, when the budget allows (then any
// worker may take them), or else its walker stands in it and comes back to
// it by ".." from below (then only that walker takes them).
struct DirHandle {
    std::atomic<int> pendingChildren{0};  // waiting entries below it
    std::atomic<int> refs{0};             // waiting entries, child handles, a walker standing in it
    int fd = -1;                          // kept; fixed before its children are published
    DirHandle* parent = nullptr;          // null: the top of the subtree
    int depth = 0;
    // Counted already as a directory that could not be read, by its own
    // reader or by the first child it refused.
    std::atomic<bool> refusalNoted{false};
    uint64_t device = 0, inode = 0;
    char* name = nullptr;  // below the parent, or the subtree's own path at the top
};

// Drop one reference; the handle, and ancestors left without any, go.
void UnrefHandle(DirHandle* h);

// One directory waiting to be read, in a doubly linked list so that a
// worker takes its newest and a thief the oldest.
struct Pending {
    Pending* older = nullptr;
    Pending* newer = nullptr;
    DirHandle* parent = nullptr;  // null: the top directory, opened by path
    Job* job = nullptr;
    char* name = nullptr;
    uint64_t inode = 0;  // as the parent lists it
};

// The entry no longer needs its parent's descriptor nor the parent itself.
void ReleasePending(Pending* p);
struct PendingRelease {
    void operator()(Pending* p) const { ReleasePending(p); }
};
using PendingPtr = std::unique_ptr<Pending, PendingRelease>;

// A waiting entry for `name` below `parent` (null: the top of the job),
// or null when memory ran out.
PendingPtr NewPending(DirHandle* parent, Job* job, const char* name, uint64_t inode = 0);

// Whether any worker can open `p`: the top of a subtree, or below a
// directory that keeps its descriptor.
inline bool Stealable(const Pending* p) { return !p->parent || p->parent->fd >= 0; }

// An owning list of waiting entries, oldest to newest.
class PendingList {
public:
    PendingList() = default;
    ~PendingList() { Clear(); }
    PendingList(PendingList&& other) noexcept;
    PendingList& operator=(PendingList&& other) noexcept;
    PendingList(const PendingList&) = delete;
    PendingList& operator=(const PendingList&) = delete;

    int Count() const { return count_; }
    const Pending* Newest() const { return newest_; }
    void Append(PendingPtr p);
    // Move every entry of `other` behind the newest.
    void Splice(PendingList& other);
    PendingPtr TakeNewest();
    PendingPtr TakeOldest();
    // The oldest of the first `scan` entries that another worker can open.
    PendingPtr TakeOldestStealable(int scan);
    void Clear();

private:
    void Unlink(Pending* p);

    Pending* oldest_ = nullptr;
    Pending* newest_ = nullptr;
    int count_ = 0;
};

class LookupSink;

// Reads directories one at a time, standing in at most one directory of
// its own between reads (the cursor), so that the children of a directory
// that gave up its descriptor are reached by climbing back with "..",
// checked against the device and inode recorded on the way down, instead
// of walking down again from the top: the cost stays linear at any depth.
class Walker {
public:
    // sink: where a large directory's look-ups are shared (the pool), or
    // null (the reference walk).
    Walker(char* buffer, FdAccount& fds, LookupSink* sink = nullptr) : buffer_(buffer), fds_(fds), sink_(sink) {}
    ~Walker() { DropCursor(); }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Read the directory that `p` names: count its files into `total` and
    // put its subdirectories, in the order found, into `found`.
    DirRead Read(Pending& p, LimitRule rule, uint64_t& total, PendingList& found);
    // Close the directory the walker stands in.
    void DropCursor();

private:
    enum class Reach { Ok, Unreachable, Denied, OutOfMemory, NoDescriptor, Failed };
    Reach ReachDir(DirHandle* h, const char* dir, int& fd);
    Reach ClimbTo(DirHandle* h);
    Reach OpenFromTop(DirHandle* h, const char* dir);
    OpenStatus OpenByPath(const Pending& p, DirStream& stream, std::string& path, int& error);
    void StandIn(DirHandle* h, int fd);
    bool WaitForDescriptor(int& attempt);

    char* buffer_;
    FdAccount& fds_;
    LookupSink* sink_;
    DirHandle* cursor_ = nullptr;
    int cursorFd_ = -1;
    int reachError_ = 0;  // of a Reach::Failed
};

// The reference walk of `job` (dir, cluster and fds set) on the calling
// thread, with `buffer` (WalkBufferBytes); how it ended, also in
// job.ending with job.size, and what it met in the job.
DirRead SequentialWalk(Job& job, char* buffer);
// The same with a buffer and descriptor account of its own; waitedOut
// carries the account's waitedOut from one subtree to the next.
void SequentialMeasure(Job& job, bool& waitedOut);

// The finished `job`'s result as callers see it (every failure is the one
// ERROR marker, with its cause and where); takes what the job met.
MeasureResult TakeResult(Job& job);

}  // namespace quentar::scan
