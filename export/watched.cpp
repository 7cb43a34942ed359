/*
 * Reads one watched directory by making it current, loading its data file into the table in memory
 * and copying that table out. The copy must be taken before another load, since the accessors read
 * whatever table is in memory.
 */
#include "export/watched.h"

#include <chrono>
#include <thread>

namespace quentar {

WatchedTable SnapshotTable(const std::string& path) {
    WatchedTable table;
    table.path = path;
    for (int k = 0; k < HistorySlots; ++k) table.dates[k] = GetDate(k);
    const int count = UsableRecordCount();
    table.records.reserve(static_cast<size_t>(count));
    // Records are numbered from 1, while history slots count from 0.
    for (int i = 1; i <= count; ++i) {
        WatchedRecord record;
        record.name = RecordName(i);
        for (int k = 0; k < HistorySlots; ++k) record.sizes[k] = GetSize(i, k);
        table.records.push_back(record);
    }
    return table;
}

WatchedRead ReadWatchedDirectory(StartDirectory& start, const std::string& directory) {
    WatchedRead result;
    std::string error;
    if (!start.Enter(directory, error)) {
        result.problem = FullPath(directory) + ": " + error;
        // Return is called on this path as well as at the end.
        start.Return();
        return result;
    }
    const std::string path = CurrentDirectory();
    const std::string file = FullPath(DataFileName);
    LoadResult loaded;
    for (int attempt = 1;; ++attempt) {
        loaded = LoadTable();
        // Only damage is tried again, and the last attempt leaves without a pause: five reads, at
        // most four pauses, 400 ms in all.
        if (loaded.damage.empty() || attempt == DamagedReadAttempts) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(DamagedReadPauseMs));
    }
    if (!loaded.problem.empty()) {
        result.problem = file + ": " + loaded.problem + (loaded.damage.empty() ? "" : DamagedFileAdvice);
    } else if (!loaded.readFile) {
        result.problem = file + ": no data file here (quentar /U /S makes one)";
    } else {
        result.ok = true;
        result.table = SnapshotTable(path.empty() ? FullPath(directory) : path);
    }
    start.Return();
    return result;
}

}  // namespace quentar
