// Saving the table, merged with what another run saved meanwhile.
#include "table/save.h"

#include "platform/filelock.h"
#include "platform/readfile.h"
#include "platform/savefile.h"
#include "platform/system.h"
#include "table/internal.h"
#include "table/merge.h"

namespace quentar {

using namespace table_internal;

namespace {

// Before a save: why it must not be made ("" when it may), and the table
// merged with what another run saved meanwhile, where that can be merged
// (what was kept without a merge goes to `notice`). Out of line, so that
// the file image read here is off the stack while the save writes.
[[gnu::noinline]] std::string PrepareSave(const LoadResult& loaded, bool replaceDamaged, std::string& notice) {
    std::string reason = loaded.problem;
    if (!loaded.damage.empty()) reason = replaceDamaged ? "" : loaded.problem + DamagedFileAdvice;
    const FileBaseline& baseline = TableBaseline();
    if (!reason.empty() || baseline.kind == FileBaseline::Kind::None) return reason;
    // Another run may have saved since this one loaded the file.
    const FileContents now = ReadFileNoFollow(DataFilePath(), TableBytes + 1);
    reason = ReadProblem(now);
    const bool unchanged = baseline.kind != FileBaseline::Kind::Absent && now.data == baseline.image;
    if (now.outcome != ReadOutcome::Read || unchanged) return reason;
    std::string why;
    const auto* image = reinterpret_cast<const uint8_t*>(now.data.data());
    const std::string damage = TableImageDamage(image, now.data.size(), now.size);
    const bool merged = damage.empty() && MergeTable(image, now.data.size(), now.identity.modifiedNs, &why);
    if (!damage.empty()) why = damage;
    if (!merged) {
        if (!damage.empty() && !replaceDamaged)
            return std::string(DataFileName) + " is damaged: " + damage + DamagedFileAdvice;
        notice = std::string(DataFileName) + (damage.empty() ? ", dated after today," : ", found damaged,") +
                 " was not merged:\n\r " + why + ".\n\r The file now holds this run's table alone.";
    }
    return reason;
}

SaveResult Failure(SaveReport& report, const std::string& reason) {
    SaveResult result;
    result.failure = reason;
    report.Failed(reason);
    return result;
}

// The console's save once the wait for the lock is over.
SaveResult SaveUnder(const DataFileLock& lock, SaveReport& report, const LoadResult& loaded) {
    if (lock.GivenUp()) return SaveResult{};
    if (lock.Busy()) return Failure(report, LockBusyReason);
    if (!lock.Problem().empty()) report.Unlocked(lock.Problem());
    return SaveTable(report, loaded, true, lock.Held());
}

}  // namespace

bool SaveReport::KeepWaiting(int ms) {
    SleepMilliseconds(ms);
    return true;
}

void SaveReport::Unlocked(const std::string&) {}

SaveResult SaveTable(SaveReport& report, const LoadResult& loaded, bool replaceDamaged, bool locked) {
    SaveResult result;
    std::string reason = PrepareSave(loaded, replaceDamaged, result.notice);
    if (reason.empty()) {
        // What a killed save left behind goes now, and only while this run
        // holds the lock, so that no other save is writing one.
        if (locked) RemoveLeftTemporaries(DataFilePath(), TableBytes);
        const int count = UsableRecordCount();
        const size_t length = static_cast<size_t>(SlotBytes) * static_cast<size_t>(count + 1);
        if (WriteFileAtomically(DataFilePath(), DirTable, length, true, reason)) {
            TableBaseline() = {FileBaseline::Kind::Image,
                               std::string(reinterpret_cast<const char*>(DirTable), length)};
            result.saved = true;
            return result;
        }
    }
    return Failure(report, reason);
}

SaveResult SaveTableLocked(SaveReport& report, const LoadResult& loaded, int waitSeconds) {
    {
        const DataFileLock lock(DataFilePath(), 0, true);
        if (!lock.Busy()) return SaveUnder(lock, report, loaded);
    }
    // Another run is busy with the directory, most likely an Update: the
    // save waits for it, and says so.
    report.Waiting();
    const auto pause = [](void* context, int ms) { return static_cast<SaveReport*>(context)->KeepWaiting(ms); };
    const DataFileLock lock(DataFilePath(), waitSeconds, true, pause, &report);
    return SaveUnder(lock, report, loaded);
}

}  // namespace quentar
