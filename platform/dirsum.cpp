// The current directory's own files, summed over one directory read.
#include "platform/dirsum.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace quentar {

uint64_t CurrentDirFileBytes() {
    DIR* dir = opendir(".");
    if (!dir) return 0;
    const int fd = dirfd(dir);
    uint64_t total = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_type == DT_DIR) continue;  // adds nothing, saves a stat
        struct stat st {};
        // An entry that vanished since the read simply counts nothing.
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) || st.st_size < 0) continue;
        total += static_cast<uint64_t>(st.st_size);
    }
    closedir(dir);
    return total;
}

}  // namespace quentar
