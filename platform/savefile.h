// Writing a file safely: the atomic replace of a data file (or its write
// in place where a replace would change its owner), the publishing of a
// file that readers may look at any moment, and the clean-up of what a
// killed save left behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quentar {

// Write `data` to `path` safely. A file without any write permission bit
// is never replaced, whoever runs the program, nor is a symbolic link. The
// file keeps its owner, group and read and write bits (never setuid,
// setgid, sticky or execute), whoever writes it: a temporary file beside it
// (made with no access for others, and given its final owner, group and
// mode before anything is written), every byte written and flushed, then
// renamed over the old file, where that keeps them (root, or the owner);
// otherwise, and in a directory this user may not write to, the new
// contents are written into the same regular file of one link, its room
// reserved and the size limit checked first. A new file gets 0666 less the
// umask. A write beyond the file size limit fails with EFBIG (the program
// ignores SIGXFSZ from its start: SetProcessSignals). On a FAT volume the
// file gets the hidden attribute when `hidden` is set. Ctrl-C, SIGTERM,
// SIGHUP and SIGQUIT wait until it is over. False with the reason in
// `error`; the old file is untouched then, and no temporary file is left
// behind.
bool WriteFileAtomically(const std::string& path, const void* data, size_t length, bool hidden,
                         std::string& error);

// Publish `data` as the regular file `path` for readers that may look at
// any moment: a temporary beside it, every byte written and flushed, given
// `mode`, then renamed over the old file, so a reader finds the old file
// or the new one whole, never a part. The file is this user's. A link,
// device or FIFO in its place is not replaced. Signals wait and a write
// beyond the size limit fails as for WriteFileAtomically. False with the
// reason in `error`; nothing is left behind then.
bool PublishFile(const std::string& path, const void* data, size_t length, mode_t mode, std::string& error);

// How old a temporary file must be before it counts as left behind: far
// longer than any save takes, so that one still being written (by a run
// that could not take the lock) is never removed.
inline constexpr int LeftTemporarySeconds = 600;

// Remove the temporary files that saves and locks of `path` left behind
// when they were killed: regular files of one name made by the program
// (a dot, the data file's or lock file's name, ".~tmp-" and sixteen
// lowercase hexadecimal digits, as platform/filenames.h says), mode 0600 as the program makes them, no longer than
// `maxBytes`, last changed LeftTemporarySeconds ago or more, and owned by
// root, by this user or by the data file's owner. Anything else that
// merely looks alike stays. Call it only under the DataFileLock, so that no
// save is making one at the moment.
void RemoveLeftTemporaries(const std::string& path, uint64_t maxBytes);

}  // namespace quentar
