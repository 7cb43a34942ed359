// Look-ups shared among workers. Private to scan/.
//
// A directory with many entries has the look-ups of its non-directories
// (one fstatat each, the walk's main cost) handed out in chunks of names to
// idle workers, who stat them below the directory's one open descriptor;
// its reader takes back what nobody took and waits for the rest before it
// lets the descriptor go. At most a few chunks per worker are out at once,
// so memory stays flat however large the directory.
//
// Calling sequence, for the reader of one directory:
//   SharedLookups lookups(sink, job, stream.Fd());
//   for each non-directory listed without its size:
//       switch (lookups.Pass(name)) { Taken: next entry; Stopped: stop reading;
//                                     Here: lookups.LookUpHere(name, entry) }
//   lookups.Finish(read to its end);   // before the descriptor goes
//   lookups.Denied(), lookups.Error()
// and for the pool, which offers the chunks: a LookupQueue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/dirwalk.h"

namespace quentar::scan {

struct Job;

inline constexpr int LookupChunkNames = 256;
inline constexpr size_t LookupChunkBytes = 16 * 1024;

// The chunks of the directory one reader is reading, and what they met.
struct LookupGroup {
    std::atomic<int> out{0};          // handed out and not yet done
    std::atomic<bool> denied{false};  // an entry may not be looked up
    std::atomic<int> error{0};        // the first failed look-up
};

struct LookupChunk {
    LookupChunk* next = nullptr;  // in the queue of chunks on offer
    Job* job = nullptr;
    LookupGroup* group = nullptr;
    int dirFd = -1;
    int count = 0;
    size_t used = 0;
    char names[LookupChunkBytes];  // `count` zero-terminated names

    bool Add(const char* name);  // false when full
};

// How the look-up of one name below a directory went.
enum class Looked {
    Found,    // `entry` holds it
    Skipped,  // gone meanwhile, or it may not be looked up (noted in the group)
    Failed,   // its error is noted in the group: look up no further
};
// Look up `name` below `dirFd` into `entry`, noting in `group` what it met.
Looked LookUpName(int dirFd, const char* name, DirEntry& entry, LookupGroup& group);

// Look up every name of `chunk`: their rounded sizes go straight into the
// job's total, where a total certainly over the limit stops the job (on
// every thread, at once); what they met goes into the group.
void LookUp(LookupChunk& chunk);

// Where a reader offers chunks; the pool.
class LookupSink {
public:
    // Whether a worker may take `chunk` (then it is the sink's until done).
    virtual bool Offer(LookupChunk* chunk) = 0;
    // Returns once every chunk of `group` is done, doing itself those that
    // nobody took.
    virtual void Drain(LookupGroup& group) = 0;

protected:
    ~LookupSink() = default;
};

// The reader's side: the look-ups of one directory's non-directories. The
// first LookupChunkNames are the reader's own (a small directory shares
// nothing); the rest go into chunks, offered to the sink as each fills,
// and looked up by the reader when nobody takes them.
class SharedLookups {
public:
    SharedLookups(LookupSink& sink, Job& job, int dirFd) : sink_(sink), job_(job), dirFd_(dirFd) {}
    SharedLookups(const SharedLookups&) = delete;
    SharedLookups& operator=(const SharedLookups&) = delete;

    enum class Hand {
        Taken,    // in a chunk: its size comes into the job's total from there
        Here,     // the reader looks it up itself
        Stopped,  // the subtree stopped meanwhile: read no further
    };
    Hand Pass(const char* name) {
        if (here_ > 0) {
            --here_;
            return Hand::Here;
        }
        if (chunk_ && chunk_->Add(name)) return Hand::Taken;
        return PassOn(name);
    }
    // A look-up of the reader's own, noted as the chunks' are.
    Looked LookUpHere(const char* name, DirEntry& entry) { return LookUpName(dirFd_, name, entry, group_); }
    // Look up what is still in hand when the directory was read to its end
    // (`rest`), then wait for every chunk out: before the descriptor goes.
    void Finish(bool rest);
    bool Denied() const { return group_.denied.load(); }
    int Error() const { return group_.error.load(); }

private:
    // Pass with no room in hand: a chunk to be had, or the full one handed
    // off and a fresh one begun.
    Hand PassOn(const char* name);
    // Offer the filled `chunk` or look it up here; a fresh one to fill
    // next, or null when none can be had (then the rest is looked up here).
    LookupChunk* HandOff(LookupChunk* chunk);
    LookupChunk* NewChunk();

    LookupSink& sink_;
    Job& job_;
    const int dirFd_;
    LookupGroup group_;
    std::unique_ptr<LookupChunk> chunk_;
    int here_ = LookupChunkNames;
};

// The pool's side: the chunks on offer, oldest first.
class LookupQueue {
public:
    LookupQueue() = default;
    ~LookupQueue();  // releases the chunks still on offer
    LookupQueue(const LookupQueue&) = delete;
    LookupQueue& operator=(const LookupQueue&) = delete;

    // Put `chunk` on offer, unless `most` are on offer already.
    bool Push(LookupChunk* chunk, int most);
    // The oldest chunk on offer (of `group` only, when given), or null.
    std::unique_ptr<LookupChunk> Take(const LookupGroup* group = nullptr);
    // Look up `chunk` and count it done.
    void Run(std::unique_ptr<LookupChunk> chunk);
    // Returns once every chunk of `group` is done, running itself those
    // that nobody took.
    void Drain(LookupGroup& group);

private:
    std::mutex lock_;
    LookupChunk* oldest_ = nullptr;
    LookupChunk* newest_ = nullptr;
    int onOffer_ = 0;
    std::atomic<uint64_t> done_{0};  // moves on whenever a chunk is done, for readers in Drain
};

}  // namespace quentar::scan
