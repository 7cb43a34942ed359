// The merge of the table in memory with the data file as another run
// saved it meanwhile, so that neither run's Update is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quentar {

// Marks the moment an Update put new measurements into the table; a merge
// compares it with the file's modification time.
void NoteTableUpdated();

// Put the table in `image` (a data file as another run saved it, last
// changed at `imageModifiedNs`) together with the table in memory: the
// dated columns of both by date, newest first, the three newest kept; a
// date in both is taken from the later Update. The column of this run's
// own last Update is always kept: a column of the same date from a later
// save stands beside it, and when the other table's dates are all newer it
// still takes the third place. Each value comes from the table whose
// column it is (N/A for a directory that table does not hold); records left
// without a measurement are dropped; the result is sorted. An image that is
// damaged or holds a date after today is not merged: false, with the reason
// in `why`, and the table is left as it was.
bool MergeTable(const uint8_t* image, size_t length, int64_t imageModifiedNs, std::string* why = nullptr);

}  // namespace quentar
