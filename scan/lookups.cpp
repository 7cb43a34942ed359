// Look-ups shared among workers: the chunks of names, the reader that
// fills and hands them off, and the queue they wait in.
#include "scan/lookups.h"

#include <cstring>
#include <new>

#include "scan/job.h"
#include "scan/limit.h"

namespace quentar::scan {

// A name costs its length plus the terminator, so either limit can come first: names of 255
// characters take 256 bytes each, and 64 of them fill the 16384 bytes long before the count
// reaches 256. A refused name leaves the chunk unchanged.
bool LookupChunk::Add(const char* name) {
    const size_t length = std::strlen(name) + 1;
    if (count == LookupChunkNames || used + length > sizeof names) return false;
    std::memcpy(names + used, name, length);
    used += length;
    ++count;
    return true;
}

Looked LookUpName(int dirFd, const char* name, DirEntry& entry, LookupGroup& group) {
    int err;
    const OpenStatus found = LookUpEntry(dirFd, name, entry, err);
    if (found == OpenStatus::Missing) return Looked::Skipped;
    if (found == OpenStatus::Denied) {
        group.denied.store(true, std::memory_order_relaxed);
        return Looked::Skipped;
    }
    if (found != OpenStatus::Opened) {
        int expected = 0;
        // Only the exchange that still finds 0 stores its error, so later failures on other
        // threads leave the first in place.
        group.error.compare_exchange_strong(expected, err);
        return Looked::Failed;
    }
    return Looked::Found;
}

void LookUp(LookupChunk& chunk) {
    Job& job = *chunk.job;
    const LimitTest limit(LimitRule::Bound, job.cluster);
    uint64_t sum = 0;
    const char* name = chunk.names;
    for (int i = 0; i < chunk.count; ++i, name += std::strlen(name) + 1) {
        // Tested at names 0, 64, 128 and 192 of a full chunk, so a chunk taken after the job
        // stopped costs no look-up. Returning here drops the sum gathered so far.
        if (i % 64 == 0 && job.stop.load(std::memory_order_relaxed) != 0) return;
        DirEntry entry;
        const Looked looked = LookUpName(chunk.dirFd, name, entry, *chunk.group);
        if (looked == Looked::Failed) return;
        if (looked == Looked::Skipped) continue;
        if (entry.attribute & AttrDirectory) continue;  // replaced meanwhile: the tree changed under the walk
        // The chunk's sum is part of the subtree's: over in every order
        // here, it is so in the total too.
        if (!limit.Count(sum, entry.size)) {
            job.Stop(DirRead::TooBig);
            return;
        }
    }
    // fetch_add returns the total before this chunk, so `sum` is added again to test the total as
    // this chunk left it. Of several chunks finishing at once, the one whose addition crosses the
    // limit sees it.
    if (sum > 0 && limit.OverInEveryOrder(job.total.fetch_add(sum, std::memory_order_acq_rel) + sum))
        job.Stop(DirRead::TooBig);
}

// --- the reader's side --------------------------------------------------------

LookupChunk* SharedLookups::NewChunk() {
    auto* chunk = new (std::nothrow) LookupChunk;
    if (chunk) {
        chunk->job = &job_;
        chunk->group = &group_;
        chunk->dirFd = dirFd_;
    }
    return chunk;
}

SharedLookups::Hand SharedLookups::PassOn(const char* name) {
    if (!chunk_) {
        chunk_.reset(NewChunk());
        if (!chunk_) return Hand::Here;  // none to be had: looked up here
        if (chunk_->Add(name)) return Hand::Taken;
    }
    // release() empties chunk_ first, so taking back the same chunk does not delete it.
    chunk_.reset(HandOff(chunk_.release()));  // full
    if (job_.stop.load(std::memory_order_relaxed) != 0) return Hand::Stopped;
    if (chunk_ && chunk_->Add(name)) return Hand::Taken;
    // Reached without a chunk, or with a name too long even for an empty one.
    return Hand::Here;
}

LookupChunk* SharedLookups::HandOff(LookupChunk* chunk) {
    // A refused chunk is still the reader's: it is looked up at once and emptied for reuse. An
    // accepted one may already be freed by a worker, so it is not touched again.
    if (!sink_.Offer(chunk)) {
        LookUp(*chunk);
        chunk->count = 0;
        chunk->used = 0;
        return chunk;
    }
    return NewChunk();  // `chunk` is the sink's now
}

void SharedLookups::Finish(bool rest) {
    // Without `rest`, the names still in hand are dropped uncounted.
    if (chunk_ && chunk_->count > 0 && rest) LookUp(*chunk_);
    chunk_.reset();
    // Needed even after an early stop, since chunks still out use dirFd_ and point to group_.
    sink_.Drain(group_);
}

// --- the pool's side ----------------------------------------------------------

LookupQueue::~LookupQueue() {
    while (Take()) {
    }
}

bool LookupQueue::Push(LookupChunk* chunk, int most) {
    std::lock_guard<std::mutex> guard(lock_);
    if (onOffer_ >= most) return false;
    // Counted under the lock, before any worker can take the chunk and count it down.
    chunk->group->out.fetch_add(1);
    chunk->next = nullptr;
    if (newest_) newest_->next = chunk; else oldest_ = chunk;
    newest_ = chunk;
    ++onOffer_;
    return true;
}

std::unique_ptr<LookupChunk> LookupQueue::Take(const LookupGroup* group) {
    std::lock_guard<std::mutex> guard(lock_);
    LookupChunk* before = nullptr;
    for (LookupChunk* c = oldest_; c; before = c, c = c->next) {
        if (group && c->group != group) continue;
        if (before) before->next = c->next; else oldest_ = c->next;
        // Taking the last chunk moves the tail back to its predecessor, or to null when it was
        // alone.
        if (newest_ == c) newest_ = before;
        c->next = nullptr;
        --onOffer_;
        return std::unique_ptr<LookupChunk>(c);
    }
    return nullptr;
}

void LookupQueue::Run(std::unique_ptr<LookupChunk> chunk) {
    LookUp(*chunk);
    // Saved first, because the chunk is freed before the count goes down.
    LookupGroup* group = chunk->group;
    chunk.reset();
    // The group may be gone once its count is down: nothing of it after.
    group->out.fetch_sub(1);
    done_.fetch_add(1);
    done_.notify_all();
}

void LookupQueue::Drain(LookupGroup& group) {
    for (;;) {
        // Read before `out`: Run lowers `out` and then raises done_, so a chunk finishing after
        // the test below changes done_ from `seen` and the wait returns instead of sleeping
        // through it.
        const uint64_t seen = done_.load();
        if (group.out.load() == 0) return;
        if (std::unique_ptr<LookupChunk> chunk = Take(&group)) {
            Run(std::move(chunk));
            continue;
        }
        done_.wait(seen);
    }
}

}  // namespace quentar::scan
