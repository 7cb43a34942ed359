// Listing the immediate subdirectories of the watched directory and
// measuring each subtree in whole allocation units.
//
// Typical use, by the Update:
//   SubdirList = nullptr;
//   if (ListSubdirs(".") == -2) { release the list; stop }
//   for each node: node->size = MeasureTree(node);  // bytes, -2 or -3
// Neither operation touches the table or the screen; when memory runs out
// they leave "Out of memory error - cannot create directory structure." in
// ErrorText.
#pragma once

#include <cstdint>

namespace quentar {

// Bytes per allocation unit of the watched directory's file system; set once
// at start-up, always positive (2048 when the drive cannot tell).
extern uint32_t ClusterBytes;

inline constexpr int MaxSubdirs = 256;
inline constexpr int32_t MeasureOutOfMemory = -2;
inline constexpr int32_t MeasureTooBig = -3;
inline constexpr int64_t SizeLimit = 2100000000;

struct SubdirNode {
    char* name;      // the short name (at most 12 printable ASCII characters), 14-byte block
    int32_t size;    // set by the Update from MeasureTree
    SubdirNode* next;
    char* realName;  // the name as the file system spells it (may differ from name)
};

// Head of the list, newest found first; null is the empty list.
extern SubdirNode* SubdirList;
extern int32_t SubdirCount;

// Push the immediate subdirectories of `path` (at most 256, names beginning
// with "." left out) onto SubdirList. 0, or -2 when memory runs out.
int32_t ListSubdirs(const char* path);
// Release every node of SubdirList and empty it.
void FreeSubdirList();
// Release one node and its name blocks.
void FreeSubdirNode(SubdirNode* node);

// The allocated size in bytes of the subtree below `dir` (a directory name
// relative to the current directory): every non-directory entry counted as
// (size / ClusterBytes + 1) x ClusterBytes. -3 once the true sum would pass
// 2,100,000,000 bytes; -2 when memory runs out. A directory that cannot be
// read adds nothing.
int32_t MeasureTree(const char* dir);

}  // namespace quentar
