// What the reading, the saving and the lock of a data file share: the parts
// of a path, what a node is called in a message, the umask, and the
// temporary files made beside a file. Used by the platform folder alone.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/descriptor.h"

namespace quentar::file_internal {

// The mark in the names of the temporary files that saves and locks make
// beside a data file: a dot, the data file's (or lock file's) name, then
// this and sixteen lowercase hexadecimal digits, as in
// ".DIRSIZE.DAT.~tmp-0123456789abcdef". Nobody types such a name for a
// file of their own, so removing what a killed run left never takes a
// backup (DIRSIZE.DAT.bak, DIRSIZE.DAT.20261230 and the like).
inline constexpr const char* TemporaryMark = ".~tmp-";

// What a node that is no regular file is, in a message.
const char* KindOf(mode_t mode);

// The directory of `path` ("." for a bare name) and the name in it.
std::string DirectoryOf(const std::string& path);
std::string NameOf(const std::string& path);

// The process's umask. Read by setting it and putting it back, which is
// safe here: saves and locks run while no other thread creates files.
mode_t CurrentUmask();

// Whether `name` is one of the temporaries made beside the file `base`.
bool IsTemporaryName(const std::string& name, const std::string& base);

// A new temporary file beside `path`, mode 0600 whatever the umask: no one
// but its owner can open it; its name goes to `temp`. None on failure.
Descriptor CreateTemporary(const std::string& path, std::string& temp);

}  // namespace quentar::file_internal
