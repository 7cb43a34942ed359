// The figures of the status line: the size of the current directory's own
// files, the free space on its drive and the total of the watched
// subdirectories' newest sizes. Worked out afresh for every drawing; the
// row itself is the status line view's.
#pragma once

#include <cstdint>

namespace quentar {

// 64 bits, so that large drives and large tables are shown in full.
struct StatusFigures {
    uint64_t currentDirBytes = 0;  // files' own sizes, not rounded to clusters
    bool freeKnown = false;        // false when the drive cannot be queried
    uint64_t freeBytes = 0;
    bool subdirKnown = false;  // false for an empty table
    int64_t subdirK = 0;       // slot 0 of every record, markers left out
};

// Read the current directory, its drive and the DirTable.
StatusFigures GatherStatusFigures();

}  // namespace quentar
