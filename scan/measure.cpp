// Subdirectory listing and tree measurement: the reference walk on one
// thread, and the work-sharing walk over a pool of workers that gives the
// same results.
#include "scan/measure.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "platform/dirwalk.h"
#include "scan/shortname.h"
#include "base/errortext.h"

namespace quentar {

uint32_t ClusterBytes = 2048;
SubdirNode* SubdirList = nullptr;
int32_t SubdirCount = 0;
int32_t SubdirsNotListed = 0;
AllocationFaultHook MeasureAllocationFault = nullptr;
int MeasureDirFdBudget = 0;

namespace {

constexpr const char* NoDescriptorText = "Too many open files - cannot read the directory tree.";
constexpr size_t WalkBufferBytes = 64 * 1024;
constexpr size_t ListBufferBytes = 32 * 1024;
constexpr int MaxWorkers = 256;
constexpr int MaxKeptFds = 4096;
constexpr int StealScan = 16;  // entries a thief looks at for one it can open
// Descriptors a walker holds at most: the directory it stands in and the
// one it opens below it (or, climbing, the one above).
constexpr int FdsPerWalker = 2;
// A subtree that cannot get the descriptors it needs; an ERROR to callers.
constexpr int32_t MeasureNoDescriptor = -4;

std::atomic<int64_t> liveBlocks{0};

void* Allocate(size_t bytes, const char* dir) {
    const AllocationFaultHook hook = MeasureAllocationFault;
    if (hook && hook(dir)) return nullptr;
    void* block = std::malloc(bytes);
    if (block) liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void Release(void* block) {
    if (!block) return;
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

void SetOutOfMemoryText() { std::snprintf(ErrorText, ErrorTextBytes, "%s", OutOfMemoryText); }
// The watched directory itself could not be opened or read to its end.
void SetUnreadableText(int err) {
    std::snprintf(ErrorText, ErrorTextBytes, "Cannot read the directory: %s.", std::strerror(err));
}

uint64_t RoundedSize(uint64_t bytes, uint64_t cluster) { return (bytes / cluster + 1) * cluster; }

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

    bool TryKeep() {
        if (shortage.load(std::memory_order_relaxed)) return false;
        if (kept.fetch_add(1, std::memory_order_relaxed) < budget) return true;
        kept.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    void Unkeep() { kept.fetch_sub(1, std::memory_order_relaxed); }
};

// What may be kept open with `walkers` walkers on `free` descriptors.
int KeptBudget(int free, int walkers) {
    int budget = std::min(free - FdsPerWalker * walkers, MaxKeptFds);
    if (MeasureDirFdBudget > 0) budget = std::min(budget, MeasureDirFdBudget);
    return std::max(budget, 0);
}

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
    uint64_t device = 0, inode = 0;
    char* name = nullptr;  // below the parent, or the subtree's own path at the top
};

struct Job;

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

// Whether any worker can open `p`: the top of a subtree, or below a
// directory that keeps its descriptor.
bool Stealable(const Pending* p) { return !p->parent || p->parent->fd >= 0; }

struct PendingList {
    Pending* oldest = nullptr;
    Pending* newest = nullptr;
    int count = 0;

    void Append(Pending* p) {
        p->older = newest;
        p->newer = nullptr;
        if (newest) newest->newer = p; else oldest = p;
        newest = p;
        ++count;
    }
    void Splice(PendingList& other) {
        if (!other.oldest) return;
        if (newest) {
            newest->newer = other.oldest;
            other.oldest->older = newest;
        } else {
            oldest = other.oldest;
        }
        newest = other.newest;
        count += other.count;
        other = PendingList{};
    }
    void Unlink(Pending* p) {
        if (p->older) p->older->newer = p->newer; else oldest = p->newer;
        if (p->newer) p->newer->older = p->older; else newest = p->older;
        p->older = p->newer = nullptr;
        --count;
    }
    Pending* TakeNewest() {
        Pending* p = newest;
        if (p) Unlink(p);
        return p;
    }
    Pending* TakeOldest() {
        Pending* p = oldest;
        if (p) Unlink(p);
        return p;
    }
    // The oldest of the first `scan` entries that another worker can open.
    Pending* TakeOldestStealable(int scan) {
        for (Pending* p = oldest; p && scan-- > 0; p = p->newer) {
            if (Stealable(p)) {
                Unlink(p);
                return p;
            }
        }
        return nullptr;
    }
};

// One subtree being measured.
struct Job {
    const char* dir = nullptr;
    uint64_t cluster = 2048;
    FdAccount* fds = nullptr;
    MountRef mount;  // of the subtree's top, set by its reader before any child is published
    std::atomic<uint64_t> total{0};
    std::atomic<int> outstanding{0};  // entries waiting or being read
    std::atomic<int> stop{0};         // 0 running, else MeasureOutOfMemory / MeasureTooBig / MeasureNoDescriptor
    int32_t result = 0;               // under the pool's lock
    bool done = false;
};

void UnrefHandle(DirHandle* h) {
    while (h && h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        DirHandle* parent = h->parent;
        Release(h->name);
        h->~DirHandle();
        Release(h);
        h = parent;
    }
}

// The entry no longer needs its parent's descriptor nor the parent itself.
void ReleasePending(Pending* p) {
    if (DirHandle* h = p->parent) {
        if (h->pendingChildren.fetch_sub(1, std::memory_order_acq_rel) == 1 && h->fd >= 0) {
            CloseFd(h->fd);
            p->job->fds->Unkeep();
        }
        UnrefHandle(h);
    }
    Release(p->name);
    Release(p);
}

void ReleaseList(PendingList& list) {
    while (Pending* p = list.TakeNewest()) ReleasePending(p);
}

char* CopyName(const char* name, const char* dir) {
    const size_t length = std::strlen(name);
    auto* block = static_cast<char*>(Allocate(length + 1, dir));
    if (block) std::memcpy(block, name, length + 1);
    return block;
}

Pending* NewPending(DirHandle* parent, Job* job, const char* name, uint64_t inode = 0) {
    auto* p = static_cast<Pending*>(Allocate(sizeof(Pending), job->dir));
    if (!p) return nullptr;
    new (p) Pending;
    p->name = CopyName(name, job->dir);
    if (!p->name) {
        Release(p);
        return nullptr;
    }
    p->parent = parent;
    p->job = job;
    p->inode = inode;
    if (parent) {
        parent->pendingChildren.fetch_add(1, std::memory_order_relaxed);
        parent->refs.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

// The handle of the directory that `p` names, once it turns out to have
// subdirectories of its own.
DirHandle* NewHandle(const Pending* p, const DirStream& stream) {
    auto* h = static_cast<DirHandle*>(Allocate(sizeof(DirHandle), p->job->dir));
    if (!h) return nullptr;
    new (h) DirHandle;
    h->name = CopyName(p->name, p->job->dir);
    if (!h->name) {
        h->~DirHandle();
        Release(h);
        return nullptr;
    }
    h->parent = p->parent;
    h->depth = p->parent ? p->parent->depth + 1 : 0;
    h->device = stream.Device();
    h->inode = stream.Inode();
    h->refs.store(1, std::memory_order_relaxed);  // the reader's, until it publishes
    if (h->parent) h->parent->refs.fetch_add(1, std::memory_order_relaxed);
    return h;
}

enum class ReadOutcome { Done, OutOfMemory, TooBig, NoDescriptor };

int32_t ResultOf(ReadOutcome outcome) {
    switch (outcome) {
    case ReadOutcome::TooBig: return MeasureTooBig;
    case ReadOutcome::OutOfMemory: return MeasureOutOfMemory;
    case ReadOutcome::NoDescriptor: return MeasureNoDescriptor;
    case ReadOutcome::Done: break;
    }
    return 0;
}

// How the limit is tested while reading.
enum class LimitRule {
    Exact,  // the reference order: running total + file size > limit
    Bound,  // any order: only what is over the limit in every order
};

// Reads directories one at a time, standing in at most one directory of
// its own between reads (the cursor), so that the children of a directory
// that gave up its descriptor are reached by climbing back with "..",
// checked against the device and inode recorded on the way down, instead
// of walking down again from the top: the cost stays linear at any depth.
class Walker {
public:
    Walker(char* buffer, FdAccount& fds) : buffer_(buffer), fds_(fds) {}
    ~Walker() { DropCursor(); }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Read the directory that `p` names: count its files into `total` and
    // put its subdirectories, in the order found, into `found`.
    ReadOutcome Read(Pending* p, LimitRule rule, uint64_t& total, PendingList& found);
    // Close the directory the walker stands in.
    void DropCursor();

private:
    enum class Reach { Ok, Unreachable, OutOfMemory, NoDescriptor };
    Reach ReachDir(DirHandle* h, const char* dir, int& fd);
    Reach ClimbTo(DirHandle* h);
    Reach OpenFromTop(DirHandle* h, const char* dir);
    void StandIn(DirHandle* h, int fd);
    bool WaitForDescriptor(int& attempt);

    char* buffer_;
    FdAccount& fds_;
    DirHandle* cursor_ = nullptr;
    int cursorFd_ = -1;
};

void Walker::DropCursor() {
    if (!cursor_) return;
    CloseFd(cursorFd_);
    UnrefHandle(cursor_);
    cursor_ = nullptr;
    cursorFd_ = -1;
}

void Walker::StandIn(DirHandle* h, int fd) {
    h->refs.fetch_add(1, std::memory_order_relaxed);  // before the old cursor lets its parent go
    DropCursor();
    cursor_ = h;
    cursorFd_ = fd;
}

// Running out of descriptors is never "this directory adds nothing": one
// may come free soon (another worker closes one, the system's table has
// room again), so wait a little and try again; a walk that started without
// the two it needs, or one that waited long enough, gives up, and its
// subtree is an ERROR.
bool Walker::WaitForDescriptor(int& attempt) {
    constexpr int MaxAttempts = 100;  // about a second
    fds_.shortage.store(true, std::memory_order_relaxed);
    if (!fds_.mayWait || ++attempt > MaxAttempts) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt, 10)));
    return true;
}

Walker::Reach Walker::ReachDir(DirHandle* h, const char* dir, int& fd) {
    if (h->fd >= 0) {
        fd = h->fd;  // kept open while any child of it waits
        return Reach::Ok;
    }
    if (cursor_ != h) {
        Reach reach = ClimbTo(h);
        if (reach == Reach::Unreachable) reach = OpenFromTop(h, dir);
        if (reach != Reach::Ok) return reach;
    }
    fd = cursorFd_;
    return Reach::Ok;
}

// From the cursor up to its ancestor h, one ".." at a time.
Walker::Reach Walker::ClimbTo(DirHandle* h) {
    if (!cursor_ || cursor_->depth <= h->depth) return Reach::Unreachable;
    const DirHandle* a = cursor_;
    while (a->depth > h->depth) a = a->parent;
    if (a != h) return Reach::Unreachable;
    int attempt = 0;
    while (cursor_ != h) {
        DirHandle* up = cursor_->parent;
        OpenStatus status;
        const int fd = ReopenDirectory(cursorFd_, "..", up->device, up->inode, status);
        if (fd >= 0) {
            StandIn(up, fd);
            continue;
        }
        if (status != OpenStatus::NoDescriptor) return Reach::Unreachable;  // moved meanwhile
        if (!WaitForDescriptor(attempt)) return Reach::NoDescriptor;
    }
    return Reach::Ok;
}

// Down from the current directory to h again, each step checked: the way
// back when a directory was moved while the walk was below it.
Walker::Reach Walker::OpenFromTop(DirHandle* h, const char* dir) {
    DropCursor();  // the two descriptors of the way down are the walker's own
    auto** chain = static_cast<DirHandle**>(Allocate(sizeof(DirHandle*) * static_cast<size_t>(h->depth + 1), dir));
    if (!chain) return Reach::OutOfMemory;
    for (DirHandle* a = h; a; a = a->parent) chain[a->depth] = a;
    int fd = CurrentDirFd;
    Reach reach = Reach::Ok;
    int attempt = 0;
    for (int i = 0; i <= h->depth;) {
        OpenStatus status;
        const int next = ReopenDirectory(fd, chain[i]->name, chain[i]->device, chain[i]->inode, status);
        if (next < 0 && status == OpenStatus::NoDescriptor && WaitForDescriptor(attempt)) continue;
        if (fd != CurrentDirFd) CloseFd(fd);
        fd = next;
        if (fd < 0) {
            reach = status == OpenStatus::NoDescriptor ? Reach::NoDescriptor : Reach::Unreachable;
            break;
        }
        ++i;
    }
    Release(chain);
    if (reach == Reach::Ok) StandIn(h, fd);
    return reach;
}

ReadOutcome Walker::Read(Pending* p, LimitRule rule, uint64_t& total, PendingList& found) {
    Job& job = *p->job;
    int parentFd = CurrentDirFd;
    if (p->parent) {
        switch (ReachDir(p->parent, job.dir, parentFd)) {
        case Reach::Ok: break;
        case Reach::Unreachable: return ReadOutcome::Done;  // gone from where it was
        case Reach::OutOfMemory: return ReadOutcome::OutOfMemory;
        case Reach::NoDescriptor: return ReadOutcome::NoDescriptor;
        }
    }
    DirStream stream(buffer_, WalkBufferBytes);
    for (int attempt = 0;;) {
        OpenStatus status;
        if (p->parent) {
            status = stream.OpenSubdir(parentFd, p->name, p->inode, job.mount);
        } else {
            stream.Open(CurrentDirFd, p->name);
            status = stream.Status();
        }
        if (status == OpenStatus::Opened) break;
        // Another mount, or a directory that cannot be opened: nothing.
        if (status != OpenStatus::NoDescriptor) return ReadOutcome::Done;
        if (!WaitForDescriptor(attempt)) return ReadOutcome::NoDescriptor;
    }
    if (!p->parent) job.mount = stream.Mount();

    const uint64_t cluster = job.cluster;
    const uint64_t bound = static_cast<uint64_t>(SizeLimit) + cluster;
    DirHandle* self = nullptr;
    ReadOutcome outcome = ReadOutcome::Done;
    unsigned sinceCheck = 0;
    DirEntry entry;
    while (stream.Next(entry)) {
        if (entry.attribute & AttrDirectory) {
            if (entry.name[0] == '.') continue;
            if (!self) self = NewHandle(p, stream);
            Pending* child = self ? NewPending(self, &job, entry.name, entry.inode) : nullptr;
            if (!child) {
                outcome = ReadOutcome::OutOfMemory;
                break;
            }
            found.Append(child);
            continue;
        }
        if (rule == LimitRule::Exact) {
            // total never exceeds the limit by a cluster here, so the
            // unsigned sum cannot wrap.
            if (total + entry.size > static_cast<uint64_t>(SizeLimit)) {
                outcome = ReadOutcome::TooBig;
                break;
            }
            total += RoundedSize(entry.size, cluster);
        } else {
            if (entry.size > static_cast<uint64_t>(SizeLimit)) {
                outcome = ReadOutcome::TooBig;
                break;
            }
            total += RoundedSize(entry.size, cluster);
            if (total > bound) {
                outcome = ReadOutcome::TooBig;
                break;
            }
            // Another worker may have stopped the subtree meanwhile.
            if (++sinceCheck == 1024) {
                sinceCheck = 0;
                if (job.stop.load(std::memory_order_relaxed) != 0) break;
            }
        }
    }

    if (self) {
        if (outcome == ReadOutcome::Done) {
            if (fds_.TryKeep()) self->fd = stream.ReleaseFd();
            else StandIn(self, stream.ReleaseFd());
        } else {
            ReleaseList(found);
        }
        UnrefHandle(self);  // the children (and the cursor) hold it from here on
    }
    return outcome;
}

// The reference walk of one subtree on the calling thread. No ErrorText.
int32_t SequentialWalk(const char* dir, char* buffer, FdAccount& fds) {
    Job job;
    job.dir = dir;
    job.cluster = ClusterBytes;
    job.fds = &fds;
    Pending* top = NewPending(nullptr, &job, dir);
    if (!top) return MeasureOutOfMemory;
    Walker walker(buffer, fds);
    PendingList stack;
    stack.Append(top);
    uint64_t total = 0;
    while (Pending* p = stack.TakeNewest()) {
        PendingList found;
        const ReadOutcome outcome = walker.Read(p, LimitRule::Exact, total, found);
        ReleasePending(p);
        if (outcome != ReadOutcome::Done) {
            ReleaseList(stack);
            return ResultOf(outcome);
        }
        stack.Splice(found);
    }
    // Only a cluster of 47 MB or more could carry a total past 31 bits.
    if (total > static_cast<uint64_t>(INT32_MAX)) return MeasureTooBig;
    return static_cast<int32_t>(total);
}

int32_t SequentialMeasure(const char* dir) {
    char* buffer = static_cast<char*>(Allocate(WalkBufferBytes, dir));
    if (!buffer) return MeasureOutOfMemory;
    FdAccount fds;
    const int free = FreeDescriptors();
    fds.budget = KeptBudget(free, 1);
    fds.mayWait = free >= FdsPerWalker;
    const int32_t result = SequentialWalk(dir, buffer, fds);
    Release(buffer);
    return result;
}

}  // namespace

// --- the pool -------------------------------------------------------------

struct TreeMeasurement::Pool {
    struct Worker {
        Pool* pool = nullptr;
        int index = 0;
        std::mutex lock;
        PendingList list;  // guarded by lock
        char* buffer = nullptr;
        Walker* walker = nullptr;
    };

    FdAccount fds;

    Job* jobs = nullptr;
    int jobCount = 0;
    Worker* workers = nullptr;
    int workerCount = 0;
    std::thread* threads = nullptr;
    int started = 0;

    std::mutex sharedLock;
    PendingList shared;  // the tops of the subtrees, in list order

    std::atomic<int> unfinished{0};
    std::atomic<bool> shutdown{false};
    std::atomic<int> idle{0};
    std::mutex idleLock;
    std::condition_variable idleWake;

    std::mutex doneLock;
    std::condition_variable doneWake;

    Pending* Take(Worker& self);
    void Run(Worker& self);
    void Process(Worker& self, Pending* p);
    void FinishOne(Worker& self, Job& job);
    void Finalize(Worker& self, Job& job);
};

Pending* TreeMeasurement::Pool::Take(Worker& self) {
    {
        std::lock_guard<std::mutex> guard(self.lock);
        if (Pending* p = self.list.TakeNewest()) return p;
    }
    // Help with the subtrees already begun before starting a new one, so
    // that results arrive in list order; steal the oldest entry, the one
    // most likely to lead to a large part of the tree.
    for (int i = 1; i < workerCount; ++i) {
        Worker& victim = workers[(self.index + i) % workerCount];
        std::lock_guard<std::mutex> guard(victim.lock);
        if (Pending* p = victim.list.TakeOldestStealable(StealScan)) return p;
    }
    std::lock_guard<std::mutex> guard(sharedLock);
    return shared.TakeOldest();
}

void TreeMeasurement::Pool::Run(Worker& self) {
    while (!shutdown.load(std::memory_order_acquire)) {
        Pending* p = Take(self);
        if (p) {
            Process(self, p);
            continue;
        }
        // Nothing left of the subtree it stood in: let its descriptor go.
        self.walker->DropCursor();
        if (unfinished.load(std::memory_order_acquire) == 0) return;
        std::unique_lock<std::mutex> guard(idleLock);
        idle.fetch_add(1, std::memory_order_acq_rel);
        // A wake-up that slips past costs a millisecond, nothing more.
        idleWake.wait_for(guard, std::chrono::milliseconds(1));
        idle.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void TreeMeasurement::Pool::Process(Worker& self, Pending* p) {
    Job& job = *p->job;
    if (job.stop.load(std::memory_order_acquire) != 0) {
        ReleasePending(p);
        FinishOne(self, job);
        return;
    }
    uint64_t local = job.total.load(std::memory_order_relaxed);
    const uint64_t before = local;
    PendingList found;
    ReadOutcome outcome = self.walker->Read(p, LimitRule::Bound, local, found);
    ReleasePending(p);
    if (outcome == ReadOutcome::Done) {
        const uint64_t added = local - before;
        const uint64_t total = job.total.fetch_add(added, std::memory_order_acq_rel) + added;
        if (total > static_cast<uint64_t>(SizeLimit) + job.cluster) outcome = ReadOutcome::TooBig;
    }
    if (outcome != ReadOutcome::Done) {
        int expected = 0;
        job.stop.compare_exchange_strong(expected, ResultOf(outcome));
        ReleaseList(found);
    } else if (found.count > 0) {
        job.outstanding.fetch_add(found.count, std::memory_order_acq_rel);
        // Others can help only with entries below a directory that kept
        // its descriptor; the worker takes one of them itself.
        const bool more = found.count > 1 && Stealable(found.newest);
        {
            std::lock_guard<std::mutex> guard(self.lock);
            self.list.Splice(found);
        }
        if (more && idle.load(std::memory_order_acquire) > 0) idleWake.notify_all();
    }
    FinishOne(self, job);
}

void TreeMeasurement::Pool::FinishOne(Worker& self, Job& job) {
    if (job.outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) Finalize(self, job);
}

void TreeMeasurement::Pool::Finalize(Worker& self, Job& job) {
    int32_t result;
    const int stop = job.stop.load(std::memory_order_acquire);
    const uint64_t total = job.total.load(std::memory_order_acquire);
    if (stop != 0) {
        result = stop;
    } else if (total > static_cast<uint64_t>(SizeLimit)) {
        // Within one cluster above the limit: whether the limit test fires
        // depends on the order, so the reference order decides, with the
        // worker's own two descriptors.
        self.walker->DropCursor();
        result = SequentialWalk(job.dir, self.buffer, fds);
    } else {
        result = static_cast<int32_t>(total);
    }
    {
        std::lock_guard<std::mutex> guard(doneLock);
        job.result = result;
        job.done = true;
    }
    doneWake.notify_all();
    if (unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) idleWake.notify_all();
}

TreeMeasurement::TreeMeasurement(const char* const* dirs, int count, int threads)
    : dirs_(dirs), count_(count < 0 ? 0 : count) {
    if (threads <= 0) threads = AllowedCpus();
    if (threads > MaxWorkers) threads = MaxWorkers;
    if (threads < 2 || count_ == 0) return;
    // Every worker needs descriptors of its own; fewer workers where the
    // process has few to spare, and none below two.
    const int free = FreeDescriptors();
    threads = std::min(threads, free / (2 * FdsPerWalker));
    if (threads < 2) return;

    // Everything the pool needs besides the walk itself; when any of it
    // cannot be had, the reference walk runs instead.
    auto* pool = new (std::nothrow) Pool;
    if (!pool) return;
    pool->jobs = new (std::nothrow) Job[static_cast<size_t>(count_)];
    pool->workers = new (std::nothrow) Pool::Worker[static_cast<size_t>(threads)];
    pool->threads = new (std::nothrow) std::thread[static_cast<size_t>(threads)];
    bool ready = pool->jobs && pool->workers && pool->threads;
    for (int i = 0; ready && i < threads; ++i) {
        pool->workers[i].pool = pool;
        pool->workers[i].index = i;
        pool->workers[i].buffer = new (std::nothrow) char[WalkBufferBytes];
        if (pool->workers[i].buffer)
            pool->workers[i].walker = new (std::nothrow) Walker(pool->workers[i].buffer, pool->fds);
        ready = pool->workers[i].walker != nullptr;
    }
    pool->fds.budget = KeptBudget(free, threads);
    pool->fds.mayWait = true;
    pool->workerCount = threads;
    pool->jobCount = count_;
    for (int k = 0; ready && k < count_; ++k) {
        Job& job = pool->jobs[k];
        job.dir = dirs[k];
        job.cluster = ClusterBytes;
        job.fds = &pool->fds;
        Pending* top = NewPending(nullptr, &job, dirs[k]);
        if (!top) {
            // The one subtree without memory for its start is an ERROR.
            job.result = MeasureOutOfMemory;
            job.done = true;
            continue;
        }
        job.outstanding.store(1, std::memory_order_relaxed);
        pool->unfinished.fetch_add(1, std::memory_order_relaxed);
        pool->shared.Append(top);
    }
    if (!ready) {
        DestroyPool(pool);
        return;
    }
    for (int i = 0; i < threads; ++i) {
        try {
            pool->threads[i] = std::thread([pool, i] { pool->Run(pool->workers[i]); });
            ++pool->started;
        } catch (const std::system_error&) {
            break;
        }
    }
    if (pool->started == 0) {
        DestroyPool(pool);
        return;
    }
    pool_ = pool;
}

TreeMeasurement::~TreeMeasurement() { DestroyPool(pool_); }

void TreeMeasurement::DestroyPool(Pool* pool) {
    if (!pool) return;
    pool->shutdown.store(true, std::memory_order_release);
    pool->idleWake.notify_all();
    for (int i = 0; i < pool->started; ++i) pool->threads[i].join();
    ReleaseList(pool->shared);
    if (pool->workers) {
        for (int i = 0; i < pool->workerCount; ++i) {
            ReleaseList(pool->workers[i].list);
            delete pool->workers[i].walker;
            delete[] pool->workers[i].buffer;
        }
    }
    delete[] pool->threads;
    delete[] pool->workers;
    delete[] pool->jobs;
    delete pool;
}

int TreeMeasurement::Workers() const { return pool_ ? pool_->started : 0; }

int32_t TreeMeasurement::Result(int k) {
    if (k < 0 || k >= count_) return 0;
    int32_t result;
    if (!pool_) {
        result = SequentialMeasure(dirs_[k]);
    } else {
        std::unique_lock<std::mutex> guard(pool_->doneLock);
        Job& job = pool_->jobs[k];
        pool_->doneWake.wait(guard, [&] { return job.done; });
        result = job.result;
    }
    if (result == MeasureNoDescriptor) {
        std::snprintf(ErrorText, ErrorTextBytes, "%s", NoDescriptorText);
        return MeasureOutOfMemory;  // the same ERROR as a walk without memory
    }
    if (result == MeasureOutOfMemory) SetOutOfMemoryText();
    else if (result != MeasureTooBig) ErrorText[0] = '\0';
    return result;
}

// --- the public operations --------------------------------------------------

int32_t MeasureTree(const char* dir) {
    TreeMeasurement measurement(&dir, 1);
    return measurement.Result(0);
}

int32_t MeasureTreeSequential(const char* dir) {
    TreeMeasurement measurement(&dir, 1, 1);
    return measurement.Result(0);
}

int64_t MeasureLiveBlocks() { return liveBlocks.load(std::memory_order_relaxed); }

void FreeSubdirNode(SubdirNode* node) {
    if (!node) return;
    Release(node->name);
    Release(node->realName);
    Release(node);
}

void FreeSubdirList() {
    while (SubdirNode* node = SubdirList) {
        SubdirList = node->next;
        FreeSubdirNode(node);
    }
}

int32_t ListSubdirs(const char* path) {
    SubdirCount = 0;
    SubdirsNotListed = 0;
    // On the heap: batch runs must manage with a small stack.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[ListBufferBytes]);
    if (!buffer) {
        SetOutOfMemoryText();
        return MeasureOutOfMemory;
    }
    DirStream stream(buffer.get(), ListBufferBytes);
    if (!stream.Open(CurrentDirFd, path)) {
        // A listing that cannot even start is no empty directory: taken for
        // one, it would make every directory of the table look vanished.
        const int err = errno;
        if (stream.Status() == OpenStatus::NoDescriptor)
            std::snprintf(ErrorText, ErrorTextBytes, "%s", NoDescriptorText);
        else
            SetUnreadableText(err);
        return MeasureOutOfMemory;
    }
    const MountRef mount = stream.Mount();
    DirEntry entry;
    int32_t result = 0;
    while (stream.Next(entry)) {
        if (!(entry.attribute & AttrDirectory) || entry.name[0] == '.') continue;
        if (!IsSubdirWithin(stream.Fd(), entry.name, mount)) continue;  // a mount point
        if (SubdirCount == MaxSubdirs) {
            ++SubdirsNotListed;  // counted, so that the user can be told
            continue;
        }

        auto* node = static_cast<SubdirNode*>(Allocate(sizeof(SubdirNode), path));
        if (!node) {
            result = MeasureOutOfMemory;
            break;
        }
        node->name = static_cast<char*>(Allocate(ShortNameChars + 2, path));
        node->realName = node->name ? CopyName(entry.name, path) : nullptr;
        if (!node->realName) {
            Release(node->name);
            Release(node);
            result = MeasureOutOfMemory;
            break;
        }
        // Provisional; the short names are settled once the listing is whole.
        std::snprintf(node->name, ShortNameChars + 1, "%s", entry.name);
        node->size = 0;
        node->next = SubdirList;
        SubdirList = node;
        ++SubdirCount;
    }
    // A listing cut short by a read error would make the directories not
    // yet read look vanished.
    const int readError = stream.ReadError();
    stream.Close();

    // The nodes of this listing: the first SubdirCount of the list.
    std::unique_ptr<const char*[]> realNames(new (std::nothrow) const char*[MaxSubdirs]);
    std::unique_ptr<char*[]> shortNames(new (std::nothrow) char*[MaxSubdirs]);
    if (!realNames || !shortNames) {
        SetOutOfMemoryText();
        return MeasureOutOfMemory;
    }
    int n = 0;
    for (SubdirNode* node = SubdirList; node && n < SubdirCount; node = node->next, ++n) {
        realNames[n] = node->realName;
        shortNames[n] = node->name;
    }
    AssignShortNames(n, realNames.get(), shortNames.get());
    if (result == MeasureOutOfMemory) {
        SetOutOfMemoryText();
    } else if (readError != 0) {
        SetUnreadableText(readError);
        result = MeasureOutOfMemory;
    }
    return result;
}

}  // namespace quentar
