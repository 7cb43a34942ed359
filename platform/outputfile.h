// Opening the file that a report is written to.
#pragma once

#include <string>

#include "platform/descriptor.h"

namespace quentar {

// Open an output file as the user named it, without blocking: created or
// truncated, a FIFO without a reader refused at once (a FIFO or device
// with one is written as it is). The file that `guarded` names (itself,
// not a link's target) is refused, whatever name or link leads to it, and
// is not left behind when this open made it. The file that standard output
// or error writes to is not emptied: the descriptor is a copy of its own.
// Returns the descriptor (blocking again), or none with the reason in
// `error`.
Descriptor OpenOutputFile(const std::string& path, const std::string& guarded, std::string& error);

}  // namespace quentar
