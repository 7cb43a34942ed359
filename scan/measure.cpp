// Subdirectory listing and tree measurement: the reference walk on one
// thread, and the work-sharing walk over a pool of workers that gives the
// same results.
#include "scan/measure.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/dirwalk.h"
#include "scan/shortname.h"
#include "tui/errortext.h"

namespace quentar {

uint32_t ClusterBytes = 2048;
SubdirNode* SubdirList = nullptr;
int32_t SubdirCount = 0;
AllocationFaultHook MeasureAllocationFault = nullptr;
int MeasureDirFdBudget = 0;

namespace {

constexpr const char* OutOfMemoryText = "Out of memory error - cannot create directory structure.";
constexpr size_t WalkBufferBytes = 64 * 1024;
constexpr size_t ListBufferBytes = 32 * 1024;
constexpr int MaxWorkers = 256;

std::atomic<int64_t> liveBlocks{0};
std::atomic<int> keptDirFds{0};

int FdBudget() {
    static const int budget = DirectoryFdBudget();
    return MeasureDirFdBudget > 0 ? MeasureDirFdBudget : budget;
}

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

uint64_t RoundedSize(uint64_t bytes, uint64_t cluster) { return (bytes / cluster + 1) * cluster; }

// A directory that has subdirectories still to be read. It keeps its
// descriptor open while any of them waits, so that they are opened relative
// to it; when too many are open it gives the descriptor up, and a child is
// then reached again from the top of its subtree, step by step.
struct DirHandle {
    std::atomic<int> pendingChildren{0};  // waiting entries opened from fd
    std::atomic<int> refs{0};             // waiting entries and child handles
    int fd = -1;                          // fixed once its children are published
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
    Pending* TakeNewest() {
        Pending* p = newest;
        if (!p) return nullptr;
        newest = p->older;
        if (newest) newest->newer = nullptr; else oldest = nullptr;
        --count;
        return p;
    }
    Pending* TakeOldest() {
        Pending* p = oldest;
        if (!p) return nullptr;
        oldest = p->newer;
        if (oldest) oldest->older = nullptr; else newest = nullptr;
        --count;
        return p;
    }
};

// One subtree being measured.
struct Job {
    const char* dir = nullptr;
    uint64_t cluster = 2048;
    uint64_t device = 0;  // of the subtree's top, set once it is opened
    bool devicePerMount = false;  // of its file system (DevicePerMount), set with device
    std::atomic<uint64_t> total{0};
    std::atomic<int> outstanding{0};  // entries waiting or being read
    std::atomic<int> stop{0};         // 0 running, else MeasureOutOfMemory / MeasureTooBig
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
            keptDirFds.fetch_sub(1, std::memory_order_relaxed);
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

// A descriptor of h's directory, opened again from the top of its subtree
// (h gave its own up). -1 when a step cannot be opened or is no longer the
// directory it was; -2 when memory runs out.
int ReopenHandle(const DirHandle* h, const char* dir) {
    auto** chain = static_cast<const DirHandle**>(
        Allocate(sizeof(const DirHandle*) * static_cast<size_t>(h->depth + 1), dir));
    if (!chain) return -2;
    for (const DirHandle* a = h; a; a = a->parent) chain[a->depth] = a;
    int fd = CurrentDirFd;
    for (int i = 0; i <= h->depth; ++i) {
        const int next = ReopenDirectory(fd, chain[i]->name, chain[i]->device, chain[i]->inode);
        if (fd != CurrentDirFd) CloseFd(fd);
        fd = next;
        if (fd < 0) break;
    }
    Release(chain);
    return fd < 0 ? -1 : fd;
}

enum class ReadOutcome { Done, OutOfMemory, TooBig };

// How the limit is tested while reading.
enum class LimitRule {
    Exact,  // the reference order: running total + file size > limit
    Bound,  // any order: only what is over the limit in every order
};

// Read the directory that `p` names: count its files into `total` and put
// its subdirectories, in the order found, into `found`.
ReadOutcome ReadDirectory(Pending* p, char* buffer, LimitRule rule, uint64_t& total, PendingList& found) {
    Job& job = *p->job;
    int parentFd = CurrentDirFd;
    int reopened = -1;
    if (p->parent) {
        parentFd = p->parent->fd;
        if (parentFd < 0) {
            reopened = ReopenHandle(p->parent, job.dir);
            if (reopened == -2) return ReadOutcome::OutOfMemory;
            if (reopened < 0) return ReadOutcome::Done;
            parentFd = reopened;
        }
    }
    DirStream stream(buffer, WalkBufferBytes);
    const bool opened = p->parent && job.devicePerMount
                            ? stream.OpenSubdir(parentFd, p->name, job.device, p->inode)
                            : stream.Open(parentFd, p->name);
    CloseFd(reopened);
    if (!opened) return ReadOutcome::Done;
    if (!p->parent) {
        job.device = stream.Device();
        job.devicePerMount = DevicePerMount(stream.Fd());
    } else if (stream.Device() != job.device) {
        return ReadOutcome::Done;  // a mount point
    }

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
        if (outcome == ReadOutcome::Done &&
            keptDirFds.fetch_add(1, std::memory_order_relaxed) < FdBudget()) {
            self->fd = stream.ReleaseFd();
        } else if (outcome == ReadOutcome::Done) {
            keptDirFds.fetch_sub(1, std::memory_order_relaxed);
        }
        if (outcome != ReadOutcome::Done) ReleaseList(found);
        UnrefHandle(self);  // the children hold it from here on
    }
    return outcome;
}

// The reference walk of one subtree, with the buffer given. No ErrorText.
int32_t SequentialWalk(const char* dir, char* buffer) {
    Job job;
    job.dir = dir;
    job.cluster = ClusterBytes;
    Pending* top = NewPending(nullptr, &job, dir);
    if (!top) return MeasureOutOfMemory;
    PendingList stack;
    stack.Append(top);
    uint64_t total = 0;
    while (Pending* p = stack.TakeNewest()) {
        PendingList found;
        const ReadOutcome outcome = ReadDirectory(p, buffer, LimitRule::Exact, total, found);
        ReleasePending(p);
        if (outcome != ReadOutcome::Done) {
            ReleaseList(stack);
            return outcome == ReadOutcome::TooBig ? MeasureTooBig : MeasureOutOfMemory;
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
    const int32_t result = SequentialWalk(dir, buffer);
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
    };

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
        if (Pending* p = victim.list.TakeOldest()) return p;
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
    ReadOutcome outcome = ReadDirectory(p, self.buffer, LimitRule::Bound, local, found);
    ReleasePending(p);
    if (outcome == ReadOutcome::Done) {
        const uint64_t added = local - before;
        const uint64_t total = job.total.fetch_add(added, std::memory_order_acq_rel) + added;
        if (total > static_cast<uint64_t>(SizeLimit) + job.cluster) outcome = ReadOutcome::TooBig;
    }
    if (outcome != ReadOutcome::Done) {
        int expected = 0;
        job.stop.compare_exchange_strong(
            expected, outcome == ReadOutcome::TooBig ? MeasureTooBig : MeasureOutOfMemory);
        ReleaseList(found);
    } else if (found.count > 0) {
        job.outstanding.fetch_add(found.count, std::memory_order_acq_rel);
        const bool more = found.count > 1;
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
        // depends on the order, so the reference order decides.
        result = SequentialWalk(job.dir, self.buffer);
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
        ready = pool->workers[i].buffer != nullptr;
    }
    pool->workerCount = threads;
    pool->jobCount = count_;
    for (int k = 0; ready && k < count_; ++k) {
        Job& job = pool->jobs[k];
        job.dir = dirs[k];
        job.cluster = ClusterBytes;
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
    char buffer[ListBufferBytes];
    DirStream stream(buffer, sizeof buffer);
    if (!stream.Open(CurrentDirFd, path)) return 0;
    DirEntry entry;
    int32_t result = 0;
    while (SubdirCount < MaxSubdirs && stream.Next(entry)) {
        if (!(entry.attribute & AttrDirectory) || entry.name[0] == '.') continue;
        uint64_t device = 0, inode = 0;
        if (!StatEntry(stream.Fd(), entry.name, device, inode) || device != stream.Device()) continue;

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

    // The nodes of this listing: the first SubdirCount of the list.
    const char* realNames[MaxSubdirs];
    char* shortNames[MaxSubdirs];
    int n = 0;
    for (SubdirNode* node = SubdirList; node && n < SubdirCount; node = node->next, ++n) {
        realNames[n] = node->realName;
        shortNames[n] = node->name;
    }
    AssignShortNames(n, realNames, shortNames);
    if (result == MeasureOutOfMemory) SetOutOfMemoryText();
    return result;
}

}  // namespace quentar
