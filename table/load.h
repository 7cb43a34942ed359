// Loading DIRSIZE.DAT into the table, and the check that tells a sound
// image from a damaged one.
//
// Calling sequence: the entry point calls LoadTable once and keeps the
// LoadResult; it hands that result to every save (table/save.h), which
// refuses to replace a file the load could not use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "table/dirtable.h"

namespace quentar {

// Why `data` is not a sound DIRSIZE.DAT image ("" when it is one): its
// length is not 37 x (count + 1), its count is not 0..255, a date is
// neither all zero nor a calendar date (month 1..12, day 1..31), or a
// record's name has no zero within its 13 bytes. A sort method outside
// 1..3 does not make an image damaged. An empty image is sound (the empty
// table), and so is one whose only fault is a tail of zero bytes after its
// last record, as a save in place that a kill stopped before its cut
// leaves it (no table holds a record of zeros, so nothing is lost).
// `fileBytes` is the whole file's length when `data` holds only its start.
std::string TableImageDamage(const uint8_t* data, size_t length, uint64_t fileBytes);
inline std::string TableImageDamage(const uint8_t* data, size_t length) {
    return TableImageDamage(data, length, length);
}

// What a load found in the data file.
struct LoadResult {
    // A file was read, sound or damaged (false when there was none, or
    // nothing that could be read).
    bool readFile = false;
    // Why the file read was damaged ("" when it was not).
    std::string damage;
    // Why an existing file could not be loaded ("" when it could), naming
    // the file: damaged, a link, no regular file, or unreadable.
    std::string problem;
};

// Load DIRSIZE.DAT from the current directory; a missing or empty file
// gives the empty table (count 0, sort method 2, no dates). The file is
// never followed through a symbolic link, and a directory, FIFO or device
// in its place is never opened: such a node, a link, a file that could not
// be read, or a damaged one (TableImageDamage) also gives the empty table,
// and the result's `problem` says why; no save replaces such a file then,
// except that the console's save replaces a damaged one.
LoadResult LoadTable();
// The same from a file image already in memory (the table must be zero);
// a damaged image leaves the empty table. Returns the damage ("" if none).
std::string LoadTableImage(const uint8_t* data, size_t length);
// What a refusal to use or replace a damaged file adds to its reason.
inline constexpr const char* DamagedFileAdvice = "; it must be removed or restored";

}  // namespace quentar
