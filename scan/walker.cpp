// The walk of one subtree: reading a directory, reaching it again from
// below or from the top, and the reference walk on one thread.
#include "scan/walker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "scan/lookups.h"

namespace quentar {

// Adds up the cluster-rounded file sizes below one directory. A Pending names a directory still to
// be read, and its chain of DirHandles leads back to the top. Walker::Read takes one Pending, gets
// a descriptor for its parent, counts the files and returns the subdirectories as new Pendings.
// Reference counts keep a handle alive while a child or the cursor needs it. A directory's
// descriptor is either kept on its handle, within the FdAccount budget, or held as the walker's
// single cursor. Workers on one subtree share the Job's stop flag, total and notes.
uint32_t ClusterBytes = 2048;
AllocationFaultHook MeasureAllocationFault = nullptr;
int MeasureDirFdBudget = 0;

namespace scan {

namespace {

constexpr int MaxKeptFds = 4096;

std::atomic<int64_t> liveBlocks{0};

// The handle of the directory that `p` names, once it turns out to have
// subdirectories of its own.
DirHandle* NewHandle(const Pending& p, const DirStream& stream) {
    void* block = AllocateBlock(sizeof(DirHandle), p.job->dir);
    if (!block) return nullptr;
    auto* h = new (block) DirHandle;
    h->name = CopyName(p.name, p.job->dir);
    if (!h->name) {
        h->~DirHandle();
        ReleaseBlock(h);
        return nullptr;
    }
    h->parent = p.parent;
    h->depth = p.parent ? p.parent->depth + 1 : 0;
    h->device = stream.Device();
    h->inode = stream.Inode();
    h->refs.store(1, std::memory_order_relaxed);  // the reader's, until it publishes
    // Comes after the last failing exit, so those exits have no parent reference to give back. It
    // keeps the ancestors' names and inodes there for PathOf, ClimbTo and OpenFromTop.
    if (h->parent) h->parent->refs.fetch_add(1, std::memory_order_relaxed);
    return h;
}

// Where the directory `name` below `parent` is, relative to the current
// directory: the names of the handles from the top, then its own.
std::string PathOf(const char* name, const DirHandle* parent) {
    size_t length = std::strlen(name);
    for (const DirHandle* h = parent; h; h = h->parent) length += std::strlen(h->name) + 1;
    std::string path(length, '/');
    size_t end = length;
    const auto put = [&](const char* part) {
        const size_t n = std::strlen(part);
        end -= n;
        path.replace(end, n, part);
        if (end > 0) --end;  // the slash before it
    };
    put(name);
    for (const DirHandle* h = parent; h; h = h->parent) put(h->name);
    return path;
}

std::string PathOf(const Pending& p) { return PathOf(p.name, p.parent); }

}  // namespace

void Job::NoteUnreadable(const char* name, const DirHandle* parent) {
    unreadable.fetch_add(1, std::memory_order_relaxed);
    if (unreadableNoted.exchange(true)) return;
    try {
        firstUnreadable = PathOf(name, parent);
    } catch (const std::bad_alloc&) {
        firstUnreadable.clear();  // counted, if not placed
    }
}

void Job::NoteUnreadable(const Pending& p) { NoteUnreadable(p.name, p.parent); }

void Job::NoteRefusedOpen(const Pending& p, int parentFd, const char* path) {
    DirHandle* parent = p.parent;
    if (parent) {
        // The parent refuses the look-up of its entries (it may be listed,
        // not searched): then it is the one that could not be read, counted
        // once, whether or not the listing told its entries' types.
        if (path ? LookUpRefused(CurrentDirFd, path) : LookUpRefused(parentFd, p.name)) {
            if (!parent->refusalNoted.exchange(true)) NoteUnreadable(parent->name, parent->parent);
            return;
        }
    }
    NoteUnreadable(p);
}

void Job::NoteFailure(const Pending& p, int err) {
    if (failureNoted.exchange(true)) return;
    error = err;
    try {
        failedAt = PathOf(p);
    } catch (const std::bad_alloc&) {
        failedAt.clear();
    }
}

// Replaces this job's notes rather than adding to them. The strings and error are plain members,
// so neither job may have workers running.
void Job::TakeNotes(Job& other) {
    unreadable.store(other.unreadable.load());
    unreadableNoted.store(other.unreadableNoted.load());
    failureNoted.store(other.failureNoted.load());
    error = other.error;
    failedAt.swap(other.failedAt);
    firstUnreadable.swap(other.firstUnreadable);
}

// Blocks from here must go back through ReleaseBlock and not plain free, or the live count drifts.
// A failed request is not counted.
void* AllocateBlock(size_t bytes, const char* dir) {
    const AllocationFaultHook hook = MeasureAllocationFault;
    if (hook && hook(dir)) return nullptr;
    void* block = std::malloc(bytes);
    if (block) liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void ReleaseBlock(void* block) {
    if (!block) return;
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

char* CopyName(const char* name, const char* dir) {
    const size_t length = std::strlen(name);
    auto* block = static_cast<char*>(AllocateBlock(length + 1, dir));
    if (block) std::memcpy(block, name, length + 1);
    return block;
}

// Adds first and takes it back when over, so racing workers cannot share the last place: with a
// budget of 2 the adds see 0, 1 and 2, and the third is refused. After a shortage nothing more is
// kept.
bool FdAccount::TryKeep() {
    if (shortage.load(std::memory_order_relaxed)) return false;
    if (kept.fetch_add(1, std::memory_order_relaxed) < budget) return true;
    kept.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

// Sets aside the walkers' own descriptors first. With 100 free and 20 set aside the budget is 80;
// with 10 free it would be -10 and becomes 0, so walkers rely on their cursors.
int KeptBudget(int free, int walkers) {
    int budget = std::min(free - FdsPerWalker * walkers, MaxKeptFds);
    if (MeasureDirFdBudget > 0) budget = std::min(budget, MeasureDirFdBudget);
    return std::max(budget, 0);
}

// Freeing a handle gives up its reference on the parent, which may free that in turn; the loop
// avoids recursion in a deep tree. The descriptor is not closed here: ReleasePending does that.
void UnrefHandle(DirHandle* h) {
    while (h && h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        DirHandle* parent = h->parent;
        ReleaseBlock(h->name);
        h->~DirHandle();
        ReleaseBlock(h);
        h = parent;
    }
}

void ReleasePending(Pending* p) {
    if (!p) return;
    if (DirHandle* h = p->parent) {
        // The last waiting child closes the kept descriptor, because ReachDir uses h->fd only for
        // the parent of a waiting entry. This must precede UnrefHandle, which may free h.
        if (h->pendingChildren.fetch_sub(1, std::memory_order_acq_rel) == 1 && h->fd >= 0) {
            CloseFd(h->fd);
            p->job->fds->Unkeep();
        }
        UnrefHandle(h);
    }
    ReleaseBlock(p->name);
    p->~Pending();
    ReleaseBlock(p);
}

PendingPtr NewPending(DirHandle* parent, Job* job, const char* name, uint64_t inode) {
    void* block = AllocateBlock(sizeof(Pending), job->dir);
    if (!block) return nullptr;
    PendingPtr p(new (block) Pending);
    p->name = CopyName(name, job->dir);
    if (!p->name) return nullptr;  // released without a parent to let go
    p->parent = parent;
    p->job = job;
    p->inode = inode;
    // The entry counts twice on its parent: pendingChildren keeps the descriptor open, refs keeps
    // the handle alive. Raised only once the name is copied, they match what ReleasePending takes
    // back.
    if (parent) {
        parent->pendingChildren.fetch_add(1, std::memory_order_relaxed);
        parent->refs.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

// --- the list of waiting entries -------------------------------------------

PendingList::PendingList(PendingList&& other) noexcept
    : oldest_(other.oldest_), newest_(other.newest_), count_(other.count_) {
    other.oldest_ = other.newest_ = nullptr;
    other.count_ = 0;
}

PendingList& PendingList::operator=(PendingList&& other) noexcept {
    if (this != &other) {
        Clear();
        Splice(other);
    }
    return *this;
}

void PendingList::Append(PendingPtr owned) {
    Pending* p = owned.release();
    p->older = newest_;
    p->newer = nullptr;
    if (newest_) newest_->newer = p; else oldest_ = p;
    newest_ = p;
    ++count_;
}

// Moves the whole chain in constant time; its order is kept and its entries become newer than
// those already here. The other list is left empty.
void PendingList::Splice(PendingList& other) {
    if (!other.oldest_) return;
    if (newest_) {
        newest_->newer = other.oldest_;
        other.oldest_->older = newest_;
    } else {
        oldest_ = other.oldest_;
    }
    newest_ = other.newest_;
    count_ += other.count_;
    other.oldest_ = other.newest_ = nullptr;
    other.count_ = 0;
}

void PendingList::Unlink(Pending* p) {
    if (p->older) p->older->newer = p->newer; else oldest_ = p->newer;
    if (p->newer) p->newer->older = p->older; else newest_ = p->older;
    p->older = p->newer = nullptr;
    --count_;
}

PendingPtr PendingList::TakeNewest() {
    Pending* p = newest_;
    if (p) Unlink(p);
    return PendingPtr(p);
}

PendingPtr PendingList::TakeOldest() {
    Pending* p = oldest_;
    if (p) Unlink(p);
    return PendingPtr(p);
}

// Looks at no more than scan entries from the oldest end, so null can also mean that a stealable
// one lies further on.
PendingPtr PendingList::TakeOldestStealable(int scan) {
    for (Pending* p = oldest_; p && scan-- > 0; p = p->newer) {
        if (Stealable(p)) {
            Unlink(p);
            return PendingPtr(p);
        }
    }
    return nullptr;
}

void PendingList::Clear() {
    // Each PendingPtr is a temporary that dies with the condition, which releases the entry, so
    // the body has nothing to do.
    while (TakeNewest()) {
    }
}

// --- the walker -------------------------------------------------------------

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
// subtree is an ERROR. After one wait in vain the later ones of the same
// measurement give up at once: otherwise a full system table would cost a
// second for each subtree, minutes in all.
bool Walker::WaitForDescriptor(int& attempt) {
    constexpr int MaxAttempts = 100;  // about a second
    // Set even when no wait follows, so that TryKeep stops tying up descriptors.
    fds_.shortage.store(true, std::memory_order_relaxed);
    if (!fds_.mayWait || fds_.waitedOut.load(std::memory_order_relaxed)) return false;
    if (++attempt > MaxAttempts) {
        fds_.waitedOut.store(true, std::memory_order_relaxed);
        return false;
    }
    // The waits grow from 1 to 10 ms and then stay there: 55 + 90 * 10 = 955 ms over 100 attempts.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt, 10)));
    return true;
}

// Tries the cheapest way first: kept descriptor, cursor, climb, then down from the top. fd is only
// lent: it belongs to the handle or the cursor, so the caller must not close it.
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
    // Only a proper ancestor can be reached by climbing. From a cursor at depth 3 to h at depth 1
    // takes two steps, provided the cursor's chain passes through h.
    if (!cursor_ || cursor_->depth <= h->depth) return Reach::Unreachable;
    const DirHandle* a = cursor_;
    while (a->depth > h->depth) a = a->parent;
    if (a != h) return Reach::Unreachable;
    int attempt = 0;
    while (cursor_ != h) {
        DirHandle* up = cursor_->parent;
        OpenStatus status;
        int error;
        // The parent's recorded device and inode are passed along, since after a move ".." can
        // lead to a different directory.
        const int fd = ReopenDirectory(cursorFd_, "..", up->device, up->inode, status, error);
        if (fd >= 0) {
            StandIn(up, fd);
            continue;
        }
        if (status == OpenStatus::Failed) {
            reachError_ = error;
            return Reach::Failed;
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
    const size_t steps = static_cast<size_t>(h->depth + 1);
    std::unique_ptr<void, void (*)(void*)> chainBlock(AllocateBlock(sizeof(DirHandle*) * steps, dir), ReleaseBlock);
    if (!chainBlock) return Reach::OutOfMemory;
    auto** chain = static_cast<DirHandle**>(chainBlock.get());
    for (DirHandle* a = h; a; a = a->parent) chain[a->depth] = a;
    int fd = CurrentDirFd;
    int attempt = 0;
    for (int i = 0; i <= h->depth;) {
        OpenStatus status;
        int error;
        const int next = ReopenDirectory(fd, chain[i]->name, chain[i]->device, chain[i]->inode, status, error);
        // Repeats the same step, so it must come before fd is closed. attempt is not reset, so the
        // waiting limit covers the whole way down.
        if (next < 0 && status == OpenStatus::NoDescriptor && WaitForDescriptor(attempt)) continue;
        if (fd != CurrentDirFd) CloseFd(fd);
        fd = next;
        if (fd < 0) {
            switch (status) {
            case OpenStatus::NoDescriptor: return Reach::NoDescriptor;
            case OpenStatus::Denied: return Reach::Denied;
            case OpenStatus::Failed: reachError_ = error; return Reach::Failed;
            default: return Reach::Unreachable;
            }
        }
        ++i;
    }
    StandIn(h, fd);
    return Reach::Ok;
}

// With a single descriptor to spare, the directory the walker stands in
// and the one below it cannot both be open: the one below is then opened
// by its path from the current directory, after the walker has let go of
// the one it stands in. Paths longer than the system takes are the limit
// of this way; such a directory is an ERROR.
OpenStatus Walker::OpenByPath(const Pending& p, DirStream& stream, std::string& path, int& error) {
    DropCursor();
    try {
        path = PathOf(p);
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
        return OpenStatus::Failed;
    }
    const OpenStatus status = stream.OpenByPath(path.c_str(), p.inode, p.job->mount);
    error = stream.Error();
    return status;
}

DirRead Walker::Read(Pending& p, LimitRule rule, uint64_t& total, PendingList& found) {
    Job& job = *p.job;
    int parentFd = CurrentDirFd;
    // Whether the directory is opened by its path: when no descriptor is
    // left to reach its parent or to open it below the parent.
    bool byPath = false;
    if (p.parent) {
        switch (ReachDir(p.parent, job.dir, parentFd)) {
        case Reach::Ok: break;
        case Reach::Unreachable: return DirRead::Done;  // gone from where it was
        case Reach::Denied:
            job.NoteUnreadable(p);
            return DirRead::Done;
        case Reach::OutOfMemory: return DirRead::OutOfMemory;
        case Reach::NoDescriptor: byPath = true; break;
        case Reach::Failed:
            job.NoteFailure(p, reachError_);
            return DirRead::Failed;
        }
    }
    DirStream stream(buffer_, WalkBufferBytes);
    std::string path;  // by which it was opened
    for (int attempt = 0;;) {
        OpenStatus status;
        int error;
        if (byPath) {
            status = OpenByPath(p, stream, path, error);
        } else if (p.parent) {
            status = stream.OpenSubdir(parentFd, p.name, p.inode, job.mount);
            error = stream.Error();
        } else {
            stream.Open(CurrentDirFd, p.name);
            status = stream.Status();
            error = stream.Error();
        }
        switch (status) {
        case OpenStatus::Opened: break;
        case OpenStatus::Missing:
        case OpenStatus::OtherMount: return DirRead::Done;  // gone, or passed over: nothing
        case OpenStatus::Denied:
            job.NoteRefusedOpen(p, parentFd, byPath ? path.c_str() : nullptr);
            return DirRead::Done;
        case OpenStatus::NoDescriptor:
            if (WaitForDescriptor(attempt)) continue;
            if (p.parent && !byPath) {
                byPath = true;
                continue;
            }
            job.NoteFailure(p, error);
            return DirRead::NoDescriptor;
        case OpenStatus::Failed:
            job.NoteFailure(p, error);
            return DirRead::Failed;
        }
        break;
    }
    if (!p.parent) job.mount = stream.Mount();

    const LimitTest limit(rule, job.cluster);
    DirHandle* self = nullptr;
    DirRead outcome = DirRead::Done;
    unsigned sinceCheck = 0;
    // In the pool the look-ups of the non-directories go out in chunks;
    // the order of the look-ups matters only to the exact limit test.
    std::optional<SharedLookups> lookups;
    if (sink_ && rule == LimitRule::Bound) {
        stream.SetTypesOnly(true);
        lookups.emplace(*sink_, job, stream.Fd());
    }
    DirEntry entry;
    while (stream.Next(entry)) {
        if (!entry.lookedUp) {
            const SharedLookups::Hand hand = lookups->Pass(entry.name);
            if (hand == SharedLookups::Hand::Taken) continue;
            if (hand == SharedLookups::Hand::Stopped) break;
            const Looked looked = lookups->LookUpHere(entry.name, entry);
            if (looked == Looked::Skipped) continue;
            if (looked == Looked::Failed) break;
        }
        if (entry.attribute & AttrDirectory) {
            if (entry.name[0] == '.') continue;
            if (!self) self = NewHandle(p, stream);
            PendingPtr child = self ? NewPending(self, &job, entry.name, entry.inode) : nullptr;
            if (!child) {
                outcome = DirRead::OutOfMemory;
                break;
            }
            found.Append(std::move(child));
            continue;
        }
        if (!limit.Count(total, entry.size)) {
            outcome = DirRead::TooBig;
            break;
        }
        // Another worker may have stopped the subtree meanwhile.
        if (rule == LimitRule::Bound && ++sinceCheck == 1024) {
            sinceCheck = 0;
            if (job.stop.load(std::memory_order_relaxed) != 0) break;
        }
    }
    if (lookups) {
        // The descriptor stays open until every chunk is done.
        lookups->Finish(outcome == DirRead::Done);
        if (const int err = lookups->Error(); err != 0 && outcome == DirRead::Done) {
            job.NoteFailure(p, err);
            outcome = DirRead::Failed;
        }
    }

    // A read cut short: what could not be read is never taken for empty.
    // A directory that refused some of its entries counts once, also when
    // it refuses its subdirectories later (see NoteRefusedOpen).
    if (outcome == DirRead::Done) {
        bool refused = stream.Denied() || (lookups && lookups->Denied());
        if (const int err = stream.ReadError()) {
            switch (StatusOfError(err)) {
            case OpenStatus::Missing: break;  // removed while it was read
            case OpenStatus::Denied: refused = true; break;
            default:
                job.NoteFailure(p, err);
                outcome = DirRead::Failed;
            }
        }
        if (refused && outcome == DirRead::Done) {
            job.NoteUnreadable(p);
            if (self) self->refusalNoted.store(true, std::memory_order_relaxed);
        }
    }

    if (self) {
        if (outcome == DirRead::Done) {
            if (fds_.TryKeep()) self->fd = stream.ReleaseFd();
            else StandIn(self, stream.ReleaseFd());
        } else {
            found.Clear();
        }
        UnrefHandle(self);  // the children (and the cursor) hold it from here on
    }
    return outcome;
}

// --- the reference walk -----------------------------------------------------

DirRead SequentialWalk(Job& job, char* buffer) {
    const auto finish = [&job](DirRead ending, int32_t size = 0) {
        job.ending = ending;
        job.size = size;
        return ending;
    };
    PendingPtr top = NewPending(nullptr, &job, job.dir);
    if (!top) return finish(DirRead::OutOfMemory);
    Walker walker(buffer, *job.fds);
    PendingList stack;
    stack.Append(std::move(top));
    uint64_t total = 0;
    while (PendingPtr p = stack.TakeNewest()) {
        PendingList found;
        const DirRead outcome = walker.Read(*p, LimitRule::Exact, total, found);
        p.reset();
        if (outcome != DirRead::Done) return finish(outcome);
        stack.Splice(found);
    }
    // Only a cluster of 47 MB or more could carry a total past 31 bits.
    if (total > static_cast<uint64_t>(INT32_MAX)) return finish(DirRead::TooBig);
    return finish(DirRead::Done, static_cast<int32_t>(total));
}

void SequentialMeasure(Job& job, bool& waitedOut) {
    std::unique_ptr<void, void (*)(void*)> buffer(AllocateBlock(WalkBufferBytes, job.dir), ReleaseBlock);
    if (!buffer) {
        job.ending = DirRead::OutOfMemory;
        return;
    }
    FdAccount fds;
    const int free = FreeDescriptors();
    fds.budget = KeptBudget(free, 1);
    fds.mayWait = free >= FdsPerWalker;
    fds.waitedOut.store(waitedOut, std::memory_order_relaxed);
    job.fds = &fds;
    SequentialWalk(job, static_cast<char*>(buffer.get()));
    job.fds = nullptr;
    waitedOut = fds.waitedOut.load(std::memory_order_relaxed);
}

MeasureResult TakeResult(Job& job) {
    MeasureResult result;
    result.unreadable = job.unreadable.load();
    result.firstUnreadable.swap(job.firstUnreadable);
    switch (job.ending) {
    case DirRead::Done: result.value = job.size; break;
    case DirRead::TooBig: result.value = MeasureTooBig; break;
    case DirRead::OutOfMemory:
        result.value = MeasureError;
        result.cause = OutOfMemoryCause;
        break;
    case DirRead::NoDescriptor:
        if (job.error == 0) job.error = EMFILE;
        [[fallthrough]];
    case DirRead::Failed:
        result.value = MeasureError;
        result.cause = job.error;
        // Placed at its top when the place could not be kept.
        if (job.failedAt.empty() && job.dir) job.failedAt = job.dir;
        result.where.swap(job.failedAt);
        break;
    }
    return result;
}

}  // namespace scan

static_assert(OutOfMemoryCause != MountUnknownError && OutOfMemoryCause < 0, "a cause of its own");

void FailureText(int cause, const char* where, char* out, size_t bytes) {
    if (bytes == 0) return;
    if (cause == OutOfMemoryCause) {
        std::snprintf(out, bytes, "%s", OutOfMemoryText);
        return;
    }
    // A path too long for the message loses its start, never the reason.
    const std::string reason = SystemError(cause);
    const size_t fixed = std::strlen("Cannot read : .") + reason.size() + 1;
    const size_t room = bytes > fixed + 3 ? bytes - fixed : 3;
    const size_t length = std::strlen(where);
    const bool cut = length > room;
    if (cut) where += length - (room - 3);
    std::snprintf(out, bytes, "Cannot read %s%s: %s.", cut ? "..." : "", where, reason.c_str());
}

void FailureText(const MeasureResult& result, char* out, size_t bytes) {
    FailureText(result.cause, result.where.c_str(), out, bytes);
}

// Falls back to its earlier value once a measurement has released its blocks; while workers run it
// is only a snapshot.
int64_t MeasureLiveBlocks() { return scan::liveBlocks.load(std::memory_order_relaxed); }

}  // namespace quentar
