// The Update: the one operation that puts new measurements into the table.
//
// The subtrees are measured in the background as soon as they are listed;
// what the user sees still follows the list: the bar advances before each
// directory's result is taken and errors appear in list order. Every result
// is in before the table changes, so the Update is all or nothing.
#include "table/update.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/errortext.h"
#include "base/format.h"
#include "base/utf8.h"
#include "platform/system.h"
#include "scan/measure.h"
#include "table/dirtable.h"
#include "table/merge.h"
#include "table/sort.h"

namespace quentar {

namespace {

// An Update nobody watches.
class Unobserved final : public UpdateProgress {
public:
    void Started() override {}
    void Measuring(int, int) override {}
    void Failed(const char*) override {}
    void Finished() override {}
};

bool HoldsNoMeasurement(int i) {
    for (int slot = 0; slot < HistorySlots; ++slot)
        if (GetSize(i, slot) != SizeNA) return false;
    return true;
}

// Drop every record whose three slots read N/A; the last record takes the
// place of a dropped one.
void DropEmptyRecords() {
    int count = UsableRecordCount();
    for (int i = 1; i <= count;) {
        if (HoldsNoMeasurement(i)) {
            if (i != count) std::memcpy(RecordSlot(i), RecordSlot(count), SlotBytes);
            --count;
        } else {
            ++i;
        }
    }
    SetRecordCount(static_cast<int16_t>(count));
}

int FindRecord(const char* name) {
    const int count = UsableRecordCount();
    for (int i = 1; i <= count; ++i)
        if (std::strcmp(RecordName(i), name) == 0) return i;
    return 0;
}

// Store v for the directory `name`, in its record or a new one. A full
// table first sheds the records that hold nothing; if it is still full the
// directory is left out this time (false).
bool MergeMeasurement(const char* name, int32_t v) {
    if (const int i = FindRecord(name)) {
        SetSize(i, 0, v);
        return true;
    }
    if (UsableRecordCount() >= MaxRecords) DropEmptyRecords();
    const int count = UsableRecordCount();
    if (count >= MaxRecords) return false;
    const int i = count + 1;
    SetRecordCount(static_cast<int16_t>(i));
    SetRecordName(i, name);
    SetSize(i, 0, v);
    SetSize(i, 1, SizeNA);
    SetSize(i, 2, SizeNA);
    return true;
}

// Whether a measurement's failure for `cause` comes from the whole process
// (no memory, no descriptor even after the waits) rather than from the
// subtree itself: only such a cause can fail every directory at once, and
// then the Update fails as a whole.
bool HitsWholeProcess(int cause) {
    return cause == OutOfMemoryCause || cause == ENOMEM || cause == EMFILE || cause == ENFILE;
}
// Memory that ran out in the walk's own allocations or in the kernel's is
// one shortage.
int ShortageOf(int cause) { return cause == OutOfMemoryCause ? ENOMEM : cause; }

// The error boxes of an Update's failed directories, held back while every
// directory so far has failed for one cause that hits the whole process
// (the Update may yet fail as a whole, and then says it once), and shown in
// list order once a directory succeeds or fails otherwise. A cause inside
// one subtree (an I/O error, a stale handle, a failed look-up) never fails
// the Update, however many directories it strikes: they stand as ERROR.
class FailureHold {
public:
    explicit FailureHold(UpdateProgress& progress) : progress_(progress) {}

    // A directory failed for `cause`; `message` says why.
    void Failure(int cause, const char* message) {
        if (alike_ && HitsWholeProcess(cause) && (held_.empty() || ShortageOf(cause) == cause_)) {
            if (held_.empty()) cause_ = ShortageOf(cause);
            try {
                held_.emplace_back(message);
                return;
            } catch (const std::bad_alloc&) {
                // No room to hold it: shown now, with those before it.
            }
        }
        Release();
        progress_.Failed(message);
    }
    // A directory was measured.
    void Success() { Release(); }
    bool AllFailedAlike() const { return alike_; }
    // The first failure's box, standing for all of them; its message into
    // out[0..ErrorTextBytes).
    void ShowFirst(char* out) {
        if (!held_.empty()) std::snprintf(out, ErrorTextBytes, "%s", held_.front().c_str());
        progress_.Failed(out);
    }

private:
    void Release() {
        if (!alike_) return;
        alike_ = false;
        for (const std::string& text : held_) progress_.Failed(text.c_str());
        held_.clear();
    }

    UpdateProgress& progress_;
    bool alike_ = true;
    int cause_ = 0;  // of the failures held
    std::vector<std::string> held_;
};

}  // namespace

void UnreadableText(const UpdateResult& result, char* out, size_t bytes, size_t pathRoom) {
    // The path shortened from its start, its control characters shown as
    // every name in a message shows them.
    const std::string path = DisplayName(CutAtFront(result.firstUnreadable, pathRoom));
    std::snprintf(out, bytes, "%d %s could not be read (no permission) and added nothing; the first: %s",
                  static_cast<int>(result.unreadable), result.unreadable == 1 ? "directory" : "directories",
                  path.c_str());
}

void ShiftHistory() {
    const DateStamp d0 = GetDate(0), d1 = GetDate(1);
    SetDate(2, d1);
    SetDate(1, d0);
    SetDate(0, DateStamp{});
    const int count = UsableRecordCount();
    for (int i = 1; i <= count; ++i) {
        SetSize(i, 2, GetSize(i, 1));
        SetSize(i, 1, GetSize(i, 0));
        SetSize(i, 0, SizeNA);
    }
}

void LeftOutText(const UpdateResult& result, char* out, size_t bytes) {
    std::snprintf(out, bytes, "%d %s did not fit in the table (it holds %d).", static_cast<int>(result.leftOut),
                  result.leftOut == 1 ? "subdirectory" : "subdirectories", MaxRecords);
}

UpdateResult UpdateTable() {
    Unobserved nobody;
    return UpdateTable(nobody);
}

UpdateResult UpdateTable(UpdateProgress& progress) {
    UpdateResult result;
    FreeSubdirList();
    progress.Started();

    // The listing comes first, into the measurement's own list, and the
    // names to measure on the heap (batch runs must manage with a small
    // stack). Only once both are there is the table aged and refilled, so
    // an Update that cannot start leaves the table as it was.
    std::unique_ptr<const char*[]> dirs;
    const ListResult listed = ListSubdirs(".");
    if (listed.value != MeasureError) {
        dirs.reset(new (std::nothrow) const char*[MaxSubdirs]);
        if (!dirs) FailureText(OutOfMemoryCause, "", result.failure, sizeof result.failure);
    } else {
        FailureText(listed, result.failure, sizeof result.failure);
    }
    if (!dirs) {
        FreeSubdirList();
        progress.Failed(result.failure);
        progress.Finished();
        return result;
    }
    // A directory the listing could not place is not measured: it stands
    // as an error.
    int n = 0, measured = 0;
    for (SubdirNode* node = SubdirList; node && n < MaxSubdirs; node = node->next, ++n)
        if (node->error == 0) dirs[measured++] = node->realName;
    result.leftOut = listed.notListed;

    // Every result is in before the table changes: when each directory
    // failed, and all for one cause that hits the whole process, the
    // Update fails as a listing that cannot be read does. The boxes of
    // failures that may yet turn out to be that one cause are held back
    // until it is settled.
    FailureHold hold(progress);
    {
        TreeMeasurement measurement(dirs.get(), measured, 0);
        char message[ErrorTextBytes];
        int k = 0, j = 0;
        for (SubdirNode* node = SubdirList; node && k < n; node = node->next, ++k) {
            progress.Measuring(k, n);
            if (node->error != 0) {
                node->size = MeasureError;
                FailureText(node->error, node->realName, message, sizeof message);
                hold.Failure(node->error, message);
                continue;
            }
            MeasureResult got = measurement.Result(j++);
            node->size = got.value;
            if (got.unreadable > 0) {
                if (result.unreadable == 0) result.firstUnreadable.swap(got.firstUnreadable);
                result.unreadable += got.unreadable;
            }
            if (got.value == MeasureError) {
                FailureText(got, message, sizeof message);
                hold.Failure(got.cause, message);
            } else {
                hold.Success();
            }
        }
    }
    if (n > 0 && hold.AllFailedAlike()) {
        hold.ShowFirst(result.failure);
        FreeSubdirList();
        result.unreadable = 0;
        result.firstUnreadable.clear();
        progress.Finished();
        return result;
    }

    ShiftHistory();
    SetDate(0, TodayStamp());
    NoteTableUpdated();
    for (int k = 0; k < n && SubdirList; ++k) {
        SubdirNode* node = SubdirList;
        const int32_t v = node->size == MeasureError || node->size == MeasureTooBig ? node->size : node->size >> 10;
        if (!MergeMeasurement(node->name, v)) ++result.leftOut;
        SubdirList = node->next;
        FreeSubdirNode(node);
    }
    FreeSubdirList();

    DropEmptyRecords();
    SortTable();
    progress.Finished();
    result.updated = true;
    return result;
}

}  // namespace quentar
