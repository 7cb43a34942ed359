// Sorting the table's records by size, by name or by change in size, as
// the header's sort method says.
#pragma once

#include <cstdint>

namespace quentar {

// -1 when a stands before b, 1 after, 0 equal, under the current method.
int16_t CompareRecords(const uint8_t* a, const uint8_t* b);
void SortTable();

}  // namespace quentar
