// Opening and writing the file that a report goes to. The program often
// runs as root from cron in directories that other users can write to, so
// the name is resolved one component at a time on opened directories:
// every symbolic link on the way is judged on what was actually opened,
// never on a name looked at beforehand.
#pragma once

#include <cstddef>
#include <string>

#include "platform/descriptor.h"

namespace quentar {

// How long a FIFO or device that is no terminal and not the program's own
// standard output or error may take to accept a report, as long as the
// print client may take to hand a job over.
constexpr int OutputWaitSeconds = 120;

// An opened output file, or the reason it is not open.
struct OutputFile {
    Descriptor fd;
    // Not opened because a symbolic link on the way could be another user's
    // way to redirect the report (`error` says which link and why).
    bool refused = false;
    // A FIFO or device written without blocking, under OutputWaitSeconds.
    bool bounded = false;
    // A copy of a descriptor that the program already held (/dev/stdout,
    // /dev/fd/N): never emptied, written where it stands.
    bool held = false;
    std::string error;
};

// Open an output file as the user named it: created or truncated. The path
// is walked from its start (the root or the current directory) a component
// at a time. A symbolic link, in a directory part or in the file's own
// place, is followed only when the link and the directory holding it
// belong to the user or to root and that directory is not writable by
// others; any other link is refused. A FIFO without a reader fails at once.
// The file that `guarded` names (itself, not a link's target) and its lock
// file are refused, whatever name or link leads to them, and are not left
// behind when this open made them. The file that standard output or error
// writes to is not emptied: the descriptor is a copy of that stream's own.
// /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N are the
// descriptors the program holds, copied, never opened again.
OutputFile OpenOutputFile(const std::string& path, const std::string& guarded);

// Write all of `data` to an opened output file. A bounded one is written
// without blocking and fails when it has not taken everything within
// OutputWaitSeconds. False with the reason in `error`.
bool WriteOutputFile(const OutputFile& file, const void* data, size_t length, std::string& error);

}  // namespace quentar
