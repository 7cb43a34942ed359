// The current directory's own files, summed over one directory read.
#include "platform/dirsum.h"

#include <cstdint>
#include <vector>

#include "platform/dirwalk.h"

namespace quentar {

uint64_t CurrentDirFileBytes() {
    std::vector<char> buffer(64 * 1024);
    DirStream dir(buffer.data(), buffer.size());
    if (!dir.Open(CurrentDirFd, ".")) return 0;
    uint64_t total = 0;
    DirEntry entry;
    while (dir.Next(entry)) {
        if (entry.attribute & AttrDirectory) continue;
        // Sparse files can claim exabytes each: the sum stops at the top
        // instead of wrapping round to a small figure.
        total = entry.size > UINT64_MAX - total ? UINT64_MAX : total + entry.size;
    }
    return total;
}

}  // namespace quentar
