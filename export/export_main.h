// The entry of quentar-export: its options, the reading of every watched
// directory, the chosen form, and standard output or the published file.
#pragma once

namespace quentar {

// Exit status: 0 when every directory was exported, 1 for a usage error
// (nothing read or written), 2 when a directory was left out or the output
// could not be written.
int ExportMain(int argc, char** argv);

}  // namespace quentar
