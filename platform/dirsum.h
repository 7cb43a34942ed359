// The size of the files directly in the current directory, for the status
// line: every entry counted at its own size, not rounded to clusters.
#pragma once

#include <cstdint>

namespace quentar {

// Sum of the sizes of every entry of the current directory that is not a
// directory, hidden (dot) files included, symbolic links as themselves.
// 0 when the directory cannot be read.
uint64_t CurrentDirFileBytes();

}  // namespace quentar
