// The work-sharing walk: a pool of workers that measure several subtrees
// at once and share each one's directories, with the results of the
// reference walk.
//
// Each worker keeps the directories it found in a list of its own and
// takes the newest (depth first, few descriptors open); an idle worker
// takes the oldest entry another worker can open (the one most likely to
// lead to a large part of the tree), and only then the top of a subtree
// not yet begun, so that results arrive in list order. A worker with
// nothing to take sleeps until another puts out work it could take, every
// subtree is finished, or the pool stops. One sleeper is woken at a time,
// and only while no worker is already looking for work; a worker that
// steals from a list still long enough wakes the next, so a wide tree
// brings in every worker within a few steps.
//
// There is one worker per CPU. When a worker's reads have to wait for the
// storage (a cold cache), CPUs sit idle while it waits, so helpers join,
// up to three per CPU. A worker asks after its reads, and the reader of a
// large directory also at every chunk it offers, since one such directory
// may be most of the walk. A helper works like any worker, sleeping too when
// it finds nothing to take (a single large directory has its look-ups to
// hand out only as fast as its one reader lists them), and leaves once a
// window of its own reads finds everything cached. A walk on a warm cache
// starts none, unless the odd block is read even there.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "platform/signals.h"
#include "scan/limit.h"
#include "scan/lookups.h"
#include "scan/measure.h"
#include "scan/walker.h"

namespace quentar {

using scan::FdAccount;
using scan::FdsPerWalker;
using scan::Job;
using scan::PendingList;
using scan::PendingPtr;
using scan::DirRead;

namespace {

constexpr int MaxWorkers = 256;
constexpr size_t WorkerStackBytes = 512 * 1024;
constexpr int StealScan = 16;  // entries a thief looks at for one it can open
// Entries a worker's list holds before a sleeping worker is woken to share
// them. Waking a thread costs more than reading a small directory, so a
// directory or two beside the one a worker goes down into (a deep chain
// with a sibling at every level) stay with it.
constexpr int WakeBacklog = 8;
constexpr int HelpersPerCpu = 3;
// Reads (or chunks of look-ups) after which a thread asks whether it had to
// wait for the storage meanwhile. A worker's first windows are shorter (1,
// 2, 4, ... reads), so that on a cold cache helpers join on the first read
// that waited, when most of the walk is still ahead; a helper judges a
// whole window before it leaves.
constexpr int StorageWindow = 32;

std::atomic<int64_t> helpersStarted{0};

}  // namespace

struct TreeMeasurement::Pool {
    // A worker is the sink of its own walker's look-ups, so that the pool
    // knows whose reader offers a chunk.
    struct Worker final : scan::LookupSink {
        Pool* pool = nullptr;
        int index = 0;
        bool helper = false;  // started when reads waited for the storage
        bool thief = false;   // counted in `thieves`; its own thread's
        // The thread's block reads when it last asked whether it had to
        // wait for the storage; its own thread's.
        uint64_t storageReads = 0;
        std::mutex lock;
        PendingList list;  // guarded by lock
        std::unique_ptr<char[]> buffer;
        std::optional<scan::Walker> walker;

        bool Offer(scan::LookupChunk* chunk) override { return pool->Offer(*this, chunk); }
        void Drain(scan::LookupGroup& group) override { pool->chunks.Drain(group); }
    };

    // Everything but the threads, with room for `helperCount` helpers
    // beside the `workerCount` workers; throws bad_alloc when memory runs
    // out.
    Pool(const char* const* dirs, int jobCount, int workerCount, int helperCount, int freeFds);
    // Stops the workers and waits for them.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Starts the workers with every signal blocked; how many started.
    int Start();
    // Starts up to one helper per worker while there are helpers left.
    void StartHelpers();
    // Starts the thread of slot `i` (signals blocked by the caller);
    // false when no thread can be had. Under startLock.
    bool StartThread(int i);

    // `self`'s reader offers a chunk of look-ups of a large directory.
    bool Offer(Worker& self, scan::LookupChunk* chunk);
    // Whether `self`'s reads had to wait for the storage since it last
    // asked; on its own thread.
    bool Waited(Worker& self);

    // The next entry for `self`: its own newest, else a chunk of look-ups
    // on offer (then in `chunk`), else one stolen, else the top of a
    // subtree not yet begun.
    PendingPtr Take(Worker& self, bool& stolen, std::unique_ptr<scan::LookupChunk>& chunk);
    static void* RunWorker(void* worker);
    void Run(Worker& self);
    void Process(Worker& self, PendingPtr p);
    // `self` put out entries that a sleeping worker could take: wake one.
    void Publish(const Worker& self);
    void FinishOne(Worker& self, Job& job);
    void Finalize(Worker& self, Job& job);

    // Declared in the order of their lifetimes: the entries on the lists
    // need their job and its descriptor account until they are released.
    FdAccount fds;
    std::unique_ptr<Job[]> jobs;
    int jobCount;
    std::unique_ptr<Worker[]> workers;  // the workers, then the helpers' slots
    int workerCount;                    // all slots
    int cpuWorkers;
    std::atomic<int> slotsStarted{0};   // slots whose thread has started or is starting, in order

    std::mutex sharedLock;
    PendingList shared;  // the tops of the subtrees, in list order

    std::atomic<int> unfinished{0};
    // An idle worker sleeps on `wake` until `published` moves on from what
    // it saw before it last looked for work, no job is unfinished, or
    // `shutdown`. Whoever changes one of them passes through `idleLock`
    // before notifying, so that no wake-up falls between a sleeper's test
    // and its sleep.
    std::mutex idleLock;
    std::condition_variable wake;
    // Wakes one sleeper (or all) after such a change.
    void WakeOne() {
        { std::lock_guard<std::mutex> guard(idleLock); }
        wake.notify_one();
    }
    void WakeAll() {
        { std::lock_guard<std::mutex> guard(idleLock); }
        wake.notify_all();
    }
    std::atomic<uint64_t> published{0};
    std::atomic<int> idle{0};
    std::atomic<int> thieves{0};  // awake with an empty list of their own
    std::atomic<bool> shutdown{false};

    std::mutex doneLock;
    std::condition_variable doneWake;

    // Chunks of look-ups on offer, at most one per worker.
    scan::LookupQueue chunks;

    // The threads, and who starts them: the pool, then workers that
    // start helpers; none after shutdown.
    std::mutex startLock;
    pthread_attr_t threadAttr;
    bool threadAttrSet = false;
    std::atomic<int> nextHelper;  // the next helper's slot; written under startLock
    std::vector<pthread_t> threads;
};

TreeMeasurement::Pool::Pool(const char* const* dirs, int count, int threadCount, int helperCount, int freeFds)
    : jobs(std::make_unique<Job[]>(static_cast<size_t>(count))),
      jobCount(count),
      workers(std::make_unique<Worker[]>(static_cast<size_t>(threadCount + helperCount))),
      workerCount(threadCount + helperCount),
      cpuWorkers(threadCount),
      nextHelper(threadCount) {
    fds.budget = scan::KeptBudget(freeFds, workerCount);
    fds.mayWait = true;
    for (int i = 0; i < workerCount; ++i) {
        Worker& w = workers[i];
        w.pool = this;
        w.index = i;
        w.helper = i >= cpuWorkers;
        w.buffer = std::make_unique_for_overwrite<char[]>(scan::WalkBufferBytes);
        w.walker.emplace(w.buffer.get(), fds, &w);
    }
    threads.reserve(static_cast<size_t>(workerCount));
    for (int k = 0; k < jobCount; ++k) {
        Job& job = jobs[k];
        job.dir = dirs[k];
        job.cluster = ClusterBytes;
        job.fds = &fds;
        PendingPtr top = scan::NewPending(nullptr, &job, dirs[k]);
        if (!top) {
            // The one subtree without memory for its start is an ERROR.
            job.ending = DirRead::OutOfMemory;
            job.done = true;
            continue;
        }
        job.outstanding.store(1, std::memory_order_relaxed);
        unfinished.fetch_add(1, std::memory_order_relaxed);
        shared.Append(std::move(top));
    }
}

TreeMeasurement::Pool::~Pool() {
    {
        std::lock_guard<std::mutex> guard(idleLock);
        shutdown.store(true);
    }
    wake.notify_all();
    {
        std::lock_guard<std::mutex> guard(startLock);  // no helper starts from here on
    }
    for (pthread_t t : threads) pthread_join(t, nullptr);
    if (threadAttrSet) pthread_attr_destroy(&threadAttr);
}

bool TreeMeasurement::Pool::Offer(Worker& self, scan::LookupChunk* chunk) {
    // A large directory is one read to the window in Run, which asks only
    // when it is done: its reader asks at every chunk too, so that helpers
    // join while the directory is still being read from the storage.
    if (!self.helper && nextHelper.load() < workerCount && Waited(self)) StartHelpers();
    if (idle.load() == 0 && thieves.load() == 0) return false;  // nobody to take it
    if (!chunks.Push(chunk, workerCount)) return false;
    published.fetch_add(1);
    if (idle.load() > 0) {
        WakeOne();
    }
    return true;
}

int TreeMeasurement::Pool::Start() {
    // A stack of their own size: a thread's default is the process's
    // stack limit, which batch runs may have set small.
    if (pthread_attr_init(&threadAttr) != 0) return 0;
    threadAttrSet = true;
    pthread_attr_setstacksize(&threadAttr, WorkerStackBytes);
    const AllSignalsBlocked blocked;
    std::lock_guard<std::mutex> guard(startLock);
    for (int i = 0; i < cpuWorkers; ++i)
        if (!StartThread(i)) break;  // no more threads to be had: the ones started share the work
    return static_cast<int>(threads.size());
}

bool TreeMeasurement::Pool::Waited(Worker& self) {
    const uint64_t now = ThreadStorageReads();
    const bool waited = now != self.storageReads || MeasureForceHelpers.load(std::memory_order_relaxed);
    self.storageReads = now;
    return waited;
}

bool TreeMeasurement::Pool::StartThread(int i) {
    // Counted before the thread runs: a thread that looked for work before
    // its own slot was counted would not see the lists of the slots before
    // it, and could sleep through the one wake-up a large directory gives.
    // A slot counted whose thread is not running yet only has an empty list.
    slotsStarted.store(i + 1);
    pthread_t thread;
    if (pthread_create(&thread, &threadAttr, RunWorker, &workers[i]) != 0) {
        slotsStarted.store(i);
        return false;
    }
    threads.push_back(thread);  // room reserved
    return true;
}

void TreeMeasurement::Pool::StartHelpers() {
    // Called on a worker, whose signals are all blocked: so are the helpers'.
    std::lock_guard<std::mutex> guard(startLock);
    if (shutdown.load() || static_cast<int>(threads.size()) < cpuWorkers) return;
    for (int i = 0; i < cpuWorkers && nextHelper.load() < workerCount; ++i) {
        if (!StartThread(nextHelper.load())) {
            nextHelper.store(workerCount);  // none to be had: none asked for again
            return;
        }
        nextHelper.fetch_add(1);
        helpersStarted.fetch_add(1, std::memory_order_relaxed);
    }
}

PendingPtr TreeMeasurement::Pool::Take(Worker& self, bool& stolen, std::unique_ptr<scan::LookupChunk>& chunk) {
    stolen = false;
    {
        std::lock_guard<std::mutex> guard(self.lock);
        if (PendingPtr p = self.list.TakeNewest()) return p;
    }
    stolen = true;
    // A large directory's look-ups before a directory of its own.
    if ((chunk = chunks.Take())) return nullptr;
    const int started = slotsStarted.load();
    for (int i = 1; i < started; ++i) {
        Worker& victim = workers[(self.index + i) % started];
        int left;
        PendingPtr p;
        {
            std::lock_guard<std::mutex> guard(victim.lock);
            p = victim.list.TakeOldestStealable(StealScan);
            left = victim.list.Count();
        }
        if (p) {
            if (left >= WakeBacklog && idle.load() > 0) {
                WakeOne();
            }
            return p;
        }
    }
    std::lock_guard<std::mutex> guard(sharedLock);
    return shared.TakeOldest();
}

void* TreeMeasurement::Pool::RunWorker(void* worker) {
    auto& self = *static_cast<Worker*>(worker);
    self.pool->Run(self);
    return nullptr;
}

void TreeMeasurement::Pool::Run(Worker& self) {
    // Whether the reads of the last window had to wait for the storage.
    int window = 0;
    int windowReads = self.helper ? StorageWindow : 1;
    self.storageReads = ThreadStorageReads();
    bool leaving = false;  // a helper whose reads found everything cached
    for (;;) {
        const uint64_t seen = published.load();
        if (shutdown.load()) break;
        if (leaving) {
            std::lock_guard<std::mutex> guard(self.lock);
            if (self.list.Count() == 0) break;  // what it found is its own to read
        }
        bool stolen;
        std::unique_ptr<scan::LookupChunk> chunk;
        PendingPtr p = Take(self, stolen, chunk);
        if (p || chunk) {
            if (stolen != self.thief) {
                self.thief = stolen;
                thieves.fetch_add(stolen ? 1 : -1);
            }
            if (chunk) chunks.Run(std::move(chunk));
            else Process(self, std::move(p));
            if (++window == windowReads) {
                window = 0;
                windowReads = std::min(2 * windowReads, StorageWindow);
                const bool waited = Waited(self);
                if (self.helper) leaving = !waited;
                else if (waited && nextHelper.load() < workerCount) StartHelpers();
            }
            continue;
        }
        if (self.thief) {
            self.thief = false;
            thieves.fetch_sub(1);
        }
        // Nothing left of the subtree it stood in: let its descriptor go.
        self.walker->DropCursor();
        std::unique_lock<std::mutex> guard(idleLock);
        idle.fetch_add(1);
        wake.wait(guard, [&] { return shutdown.load() || unfinished.load() == 0 || published.load() != seen; });
        idle.fetch_sub(1);
        if (unfinished.load() == 0) break;
    }
    if (self.thief) thieves.fetch_sub(1);
    self.walker->DropCursor();
}

void TreeMeasurement::Pool::Publish(const Worker& self) {
    // Both sides are sequentially consistent: either a worker about to
    // sleep sees the new count, or this sees it idle and wakes it.
    published.fetch_add(1);
    // Another thief will find the entries and wake the next; the publisher
    // itself, counted as one while it reads what it stole, will not look
    // until it has gone down its own list.
    if (idle.load() == 0 || thieves.load() > (self.thief ? 1 : 0)) return;
    WakeOne();
}

void TreeMeasurement::Pool::Process(Worker& self, PendingPtr p) {
    Job& job = *p->job;
    if (job.stop.load(std::memory_order_acquire) != 0) {
        p.reset();
        FinishOne(self, job);
        return;
    }
    uint64_t local = job.total.load(std::memory_order_relaxed);
    const uint64_t before = local;
    PendingList found;
    if (MeasureDirectoryRead) MeasureDirectoryRead();
    DirRead outcome = self.walker->Read(*p, scan::LimitRule::Bound, local, found);
    p.reset();
    if (outcome == DirRead::Done) {
        const uint64_t added = local - before;
        const uint64_t total = job.total.fetch_add(added, std::memory_order_acq_rel) + added;
        if (scan::LimitTest(scan::LimitRule::Bound, job.cluster).OverInEveryOrder(total)) outcome = DirRead::TooBig;
    }
    if (outcome != DirRead::Done) {
        job.Stop(outcome);
        found.Clear();
    } else if (found.Count() > 0) {
        job.outstanding.fetch_add(found.Count(), std::memory_order_acq_rel);
        // Others can help only with entries below a directory that kept
        // its descriptor; the worker takes one of them itself.
        const bool stealable = found.Count() > 1 && scan::Stealable(found.Newest());
        int backlog;
        {
            std::lock_guard<std::mutex> guard(self.lock);
            self.list.Splice(found);
            backlog = self.list.Count();
        }
        if (stealable && backlog >= WakeBacklog) Publish(self);
    }
    FinishOne(self, job);
}

void TreeMeasurement::Pool::FinishOne(Worker& self, Job& job) {
    if (job.outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) Finalize(self, job);
}

void TreeMeasurement::Pool::Finalize(Worker& self, Job& job) {
    DirRead ending = DirRead::Done;
    int32_t size = 0;
    const int stop = job.stop.load(std::memory_order_acquire);
    const uint64_t total = job.total.load(std::memory_order_acquire);
    if (stop != 0) {
        ending = static_cast<DirRead>(stop);
    } else if (scan::LimitTest::OrderDecides(total)) {
        // Within one cluster above the limit: whether the limit test fires
        // depends on the order, so the reference order decides, with the
        // worker's own two descriptors.
        self.walker->DropCursor();
        Job again;
        again.dir = job.dir;
        again.cluster = job.cluster;
        again.fds = &fds;
        ending = scan::SequentialWalk(again, self.buffer.get());
        size = again.size;
        job.TakeNotes(again);
    } else {
        size = static_cast<int32_t>(total);
    }
    {
        std::lock_guard<std::mutex> guard(doneLock);
        job.ending = ending;
        job.size = size;
        job.done = true;
    }
    doneWake.notify_all();
    if (unfinished.fetch_sub(1) == 1) {
        WakeAll();
    }
}

TreeMeasurement::TreeMeasurement(const char* const* dirs, int count, int threads)
    : dirs_(dirs), count_(count < 0 ? 0 : count) {
    if (threads <= 0) threads = AllowedCpus();
    if (threads > MaxWorkers) threads = MaxWorkers;
    if (threads < 2 || count_ == 0) return;
    // Every worker needs descriptors of its own; fewer workers where the
    // process has few to spare, and none below two.
    const int free = FreeDescriptors();
    const int walkers = std::min(free / (2 * FdsPerWalker), MaxWorkers);
    threads = std::min(threads, walkers);
    if (threads < 2) return;
    const int helpers = std::max(0, std::min(HelpersPerCpu * threads, walkers - threads));
    // When the pool cannot be had, the reference walk runs instead.
    try {
        auto pool = std::make_unique<Pool>(dirs, count_, threads, helpers, free);
        if (pool->Start() > 0) pool_ = std::move(pool);
    } catch (const std::bad_alloc&) {
    }
}

TreeMeasurement::~TreeMeasurement() = default;

int TreeMeasurement::Workers() const { return pool_ ? std::min(pool_->slotsStarted.load(), pool_->cpuWorkers) : 0; }

std::atomic<bool> MeasureForceHelpers{false};
DirectoryReadHook MeasureDirectoryRead = nullptr;

int64_t MeasureHelpersStarted() { return helpersStarted.load(std::memory_order_relaxed); }

MeasureResult TreeMeasurement::Result(int k) {
    if (k < 0 || k >= count_) return {};
    if (!pool_) {
        Job job;
        job.dir = dirs_[k];
        job.cluster = ClusterBytes;
        scan::SequentialMeasure(job, descriptorsWaitedOut_);
        return scan::TakeResult(job);
    }
    Job& job = pool_->jobs[k];
    {
        std::unique_lock<std::mutex> guard(pool_->doneLock);
        pool_->doneWake.wait(guard, [&] { return job.done; });
    }
    return scan::TakeResult(job);
}

int32_t MeasureTree(const char* dir) {
    TreeMeasurement measurement(&dir, 1);
    return measurement.Result(0).value;
}

int32_t MeasureTreeSequential(const char* dir) {
    TreeMeasurement measurement(&dir, 1, 1);
    return measurement.Result(0).value;
}

}  // namespace quentar
