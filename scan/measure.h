// Listing the immediate subdirectories of the watched directory and
// measuring each subtree in whole allocation units.
//
// Typical use, by the Update:
//   SubdirList = nullptr;
//   ListResult listed = ListSubdirs(".");
//   if (listed.value == MeasureError) { release the list; FailureText(listed, ...); stop }
//   TreeMeasurement all(real names of the nodes, n);   // starts at once
//   for k in 0..n-1: MeasureResult r = all.Result(k); // bytes, ERROR or OVERFLOW
// Neither operation touches the table, the screen or ErrorText: a failure
// comes back as its cause and where it struck, and FailureText makes the
// message for whoever shows it.
//
// Rules of the walk: every non-directory entry (hidden files, links, special
// files) counts (size / ClusterBytes + 1) x ClusterBytes; directories whose
// names begin with "." are neither listed nor measured; links are never
// followed; a directory on another file system or mount (a mount point,
// bind mounts included) is passed over; a directory that may not be read
// (no permission) or that vanished meanwhile adds nothing, and the ones
// that may not be read are counted for the user (one that may be listed
// but not searched counts itself, never the subdirectories it hides,
// whether or not the file system tells entry types). Every other error
// inside a subtree (an I/O error, no kernel memory, a failed look-up) makes
// the subtree an ERROR (with its cause and where), never a smaller size.
// Running out of descriptors never counts as unreadable either: the walk
// waits for one to come free (once a measurement: after a wait in vain,
// later opens are tried once each), then opens the directory by its
// path from the current directory with the one descriptor it may still
// have, and a subtree it cannot read even so is an ERROR (EMFILE, told as
// "Cannot read <where>: Too many open files."). The walk works relative to
// open directory descriptors and never holds more than the process has
// free when it starts, so depth costs heap memory, never call stack nor
// descriptors; it climbs back up with "..", so the cost stays linear at any
// depth, and trees deeper than PATH_MAX are measured in full wherever two
// descriptors are free.
//
// The reference order is depth first, the latest-found directory first,
// with the limit test made on the true (64-bit) running sum before each
// file's rounded size is added. The parallel walk gives the same result:
// totals do not depend on order, a running total past the limit plus one
// cluster is over the limit in every order, and a subtree that ends in the
// one-cluster window between is measured again in the reference order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quentar {

// Bytes per allocation unit of the watched directory's file system; set once
// at start-up, always positive (2048 when the drive cannot tell).
extern uint32_t ClusterBytes;

inline constexpr int MaxSubdirs = 256;
// The two markers a measurement gives instead of a size, as the table
// stores them: ERROR (it could not be measured) and OVERFLOW (over the
// size limit).
inline constexpr int32_t MeasureError = -2;
inline constexpr int32_t MeasureTooBig = -3;
// The cause of an ERROR when the program's own memory ran out; every other
// cause is an errno value (positive) or MountUnknownError (-1).
inline constexpr int OutOfMemoryCause = -2;
inline constexpr int64_t SizeLimit = 2100000000;
inline constexpr const char* OutOfMemoryText = "Out of memory error - cannot create directory structure.";

struct SubdirNode {
    char* name;      // the short name (at most 12 printable ASCII characters), 14-byte block
    int32_t size;    // set by the Update from MeasureTree
    SubdirNode* next;
    char* realName;  // the name as the file system spells it (may differ from name)
    int error;       // the listing could not tell its mount: an errno value, else 0
};

// Head of the list, newest found first; null is the empty list.
extern SubdirNode* SubdirList;
extern int32_t SubdirCount;

// What a listing came to.
struct ListResult {
    int32_t value = 0;  // 0, or MeasureError: the directory could not be listed
    int cause = 0;      // of an ERROR: OutOfMemoryCause or the errno of the failed open or read
    // Subdirectories found beyond the 256 taken: counted, neither listed
    // nor measured.
    int32_t notListed = 0;
};

// What one subtree's measurement came to: its size or a marker, and for
// an ERROR its cause and where it struck.
struct MeasureResult {
    int32_t value = 0;  // bytes (0 or more), MeasureError or MeasureTooBig
    // Of an ERROR: OutOfMemoryCause, EMFILE when no descriptor could be
    // had, the errno of a failed open, read or look-up, or
    // MountUnknownError; 0 otherwise.
    int cause = 0;
    // Where the ERROR struck, relative to the current directory.
    std::string where;
    // Directories that could not be read, or whose entries could not be
    // looked up, for lack of permission: they add nothing, and the
    // measurement has not failed for them.
    int32_t unreadable = 0;
    // Where the first of them was, relative to the current directory.
    std::string firstUnreadable;
};

// The message of a failure of `cause` at `where`, into out[0..bytes): the
// out-of-memory message, or "Cannot read <where>: <reason>." with a path
// too long for the message losing its start, never the reason.
void FailureText(int cause, const char* where, char* out, size_t bytes);
// The message of a failed measurement, and of a failed listing ("Cannot
// read the directory: <reason>.").
void FailureText(const MeasureResult& result, char* out, size_t bytes);
void FailureText(const ListResult& result, char* out, size_t bytes);

// Push the immediate subdirectories of `path` (at most 256, names beginning
// with "." and mount points left out) onto SubdirList. An ERROR when memory
// runs out or `path` itself cannot be opened or read; the nodes already
// listed then stay on the list. A subdirectory whose mount cannot be
// looked up is listed with the error (its measurement has failed); one that
// vanished meanwhile is not listed.
ListResult ListSubdirs(const char* path);
// Release every node of SubdirList and empty it.
void FreeSubdirList();
// Release one node and its name blocks.
void FreeSubdirNode(SubdirNode* node);

// The allocated size in bytes of the subtree below `dir` (a directory name
// relative to the current directory): every non-directory entry counted as
// (size / ClusterBytes + 1) x ClusterBytes. OVERFLOW once the true sum would
// pass 2,100,000,000 bytes; ERROR when memory runs out or any part of the
// subtree cannot be read for another reason than lack of permission or
// having vanished meanwhile. A directory that may not be read adds nothing.
// The value of TreeMeasurement's result, for one directory.
int32_t MeasureTree(const char* dir);

// The same result computed by the reference walk on the calling thread alone.
int32_t MeasureTreeSequential(const char* dir);

// Measures several subtrees in the background on a pool of worker threads
// that share the work, so that one huge subtree keeps every core busy.
class TreeMeasurement {
public:
    // Starts measuring dirs[0..count) (names relative to the current
    // directory). threads: 0 as many as the process may run on, 1 the
    // reference walk of each directory when its result is asked for, more
    // that many workers. dirs[k] must stay valid until Result(k) returns.
    TreeMeasurement(const char* const* dirs, int count, int threads = 0);
    // Stops the workers and releases everything still pending.
    ~TreeMeasurement();
    TreeMeasurement(const TreeMeasurement&) = delete;
    TreeMeasurement& operator=(const TreeMeasurement&) = delete;

    // The result for dirs[k] once it is known. Called from one thread only.
    MeasureResult Result(int k);
    // Worker threads in use (0 when the reference walk runs in Result).
    int Workers() const;

private:
    struct Pool;
    const char* const* dirs_;
    int count_;
    std::unique_ptr<Pool> pool_;  // null: the reference walk runs in Result
    bool descriptorsWaitedOut_ = false;  // the reference walk's, across subtrees
};

// Test hooks. MeasureAllocationFault, when set, is asked before every
// allocation of the listing and the measurement, with the directory being
// listed or measured (as passed in); true makes that allocation fail as if
// memory had run out. It may be called from several threads at once.
using AllocationFaultHook = bool (*)(const char* dir);
extern AllocationFaultHook MeasureAllocationFault;
// MeasureDirFdBudget, when positive, caps the number of directory
// descriptors a walk may keep open beyond the two each walker needs
// (normally what the process has free, up to 4096).
extern int MeasureDirFdBudget;
// Blocks of the listing and the measurement currently allocated (list
// nodes and their names included).
int64_t MeasureLiveBlocks();
// MeasureForceHelpers, when set, makes every worker of the pool take its
// reads for reads from storage, so that helpers join as on a cold cache
// and stay while there is work; MeasureHelpersStarted counts the helper
// threads started since the program began.
extern std::atomic<bool> MeasureForceHelpers;
int64_t MeasureHelpersStarted();
// MeasureDirectoryRead, when set, is called by the pool's worker threads
// just before each directory they read, on the reading thread, so that a
// test can tell how the directories were shared out. Set it before the
// measurement starts and clear it after.
using DirectoryReadHook = void (*)();
extern DirectoryReadHook MeasureDirectoryRead;

}  // namespace quentar
