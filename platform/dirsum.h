// The size of the files directly in the current directory, for the status
// line: what the DOS search for "*.*" with every attribute would add up.
#pragma once

#include <cstdint>

namespace quentar {

// Sum of the sizes of every entry of the current directory that is not a
// directory, hidden (dot) files included, symbolic links as themselves.
// 0 when the directory cannot be read.
uint64_t CurrentDirFileBytes();

}  // namespace quentar
