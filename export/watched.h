// The tables of the watched directories as the export reads them: each
// directory's DIRSIZE.DAT loaded and checked by the table layer, never
// written, never locked, and with no need to write to the directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/system.h"
#include "table/dirtable.h"
#include "table/load.h"

namespace quentar {

// One record of a table: the name as stored (code page 437 bytes, at most
// 12) and its three sizes, newest first.
struct WatchedRecord {
    std::string name;
    int32_t sizes[HistorySlots] = {SizeNA, SizeNA, SizeNA};
};

// One watched directory's table: its full path, its three dates (newest
// first; undated ones all zero) and its records in the file's order.
struct WatchedTable {
    std::string path;
    DateStamp dates[HistorySlots];
    std::vector<WatchedRecord> records;
};

// How often, and how far apart, a damaged file is read again: a save that
// writes the file in place may be caught half done.
inline constexpr int DamagedReadAttempts = 5;
inline constexpr int DamagedReadPauseMs = 100;

// What reading one watched directory came to: the table, or why there is
// none (`problem`, naming the file or directory by its full path).
struct WatchedRead {
    bool ok = false;
    WatchedTable table;
    std::string problem;
};

// Reads the table of `directory` (a path taken from `start`). A damaged
// file is read again, DamagedReadAttempts times in all, before it counts
// as damaged. The start directory is current again afterwards.
WatchedRead ReadWatchedDirectory(StartDirectory& start, const std::string& directory);

// The table now in memory (DirTable) as a WatchedTable of `path`.
WatchedTable SnapshotTable(const std::string& path);

}  // namespace quentar
