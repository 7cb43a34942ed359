// The current directory's own files, summed over one directory read.
#include "platform/dirsum.h"

#include <vector>

#include "platform/dirwalk.h"

namespace quentar {

uint64_t CurrentDirFileBytes() {
    std::vector<char> buffer(64 * 1024);
    DirStream dir(buffer.data(), buffer.size());
    if (!dir.Open(CurrentDirFd, ".")) return 0;
    uint64_t total = 0;
    DirEntry entry;
    while (dir.Next(entry))
        if (!(entry.attribute & AttrDirectory)) total += entry.size;
    return total;
}

}  // namespace quentar
