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
#include "platform/system.h"
#include "scan/measure.h"
#include "table/dirtable.h"

namespace quentar {

int32_t LeftOutSubdirs = 0;
int32_t UnreadableDirs = 0;
std::string FirstUnreadableDir;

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
bool HitsWholeProcess(int cause) { return cause == ENOMEM || cause == EMFILE || cause == ENFILE; }

// The error boxes of an Update's failed directories, held back while every
// directory so far has failed for one cause that hits the whole process
// (the Update may yet fail as a whole, and then says it once), and shown in
// list order once a directory succeeds or fails otherwise. A cause inside
// one subtree (an I/O error, a stale handle, a failed look-up) never fails
// the Update, however many directories it strikes: they stand as ERROR.
class FailureHold {
public:
    explicit FailureHold(UpdateProgress& progress) : progress_(progress) {}

    // A directory failed for `cause`; ErrorText says why.
    void Failure(int cause) {
        if (alike_ && HitsWholeProcess(cause) && (held_.empty() || cause == cause_)) {
            if (held_.empty()) cause_ = cause;
            try {
                held_.emplace_back(ErrorText);
                return;
            } catch (const std::bad_alloc&) {
                // No room to hold it: shown now, with those before it.
            }
        }
        Release();
        progress_.Failed(ErrorText);
    }
    // A directory was measured.
    void Success() { Release(); }
    bool AllFailedAlike() const { return alike_; }
    // The first failure's box, standing for all of them.
    void ShowFirst() {
        if (!held_.empty()) std::snprintf(ErrorText, ErrorTextBytes, "%s", held_.front().c_str());
        progress_.Failed(ErrorText);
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

void UnreadableText(char* out, size_t bytes, size_t pathRoom) {
    // The path as plain printable text, shortened from its start.
    std::string path = FirstUnreadableDir;
    for (char& c : path)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    if (path.size() > pathRoom && pathRoom > 3) path = "..." + path.substr(path.size() - (pathRoom - 3));
    std::snprintf(out, bytes, "%d %s could not be read (no permission) and added nothing; the first: %s",
                  static_cast<int>(UnreadableDirs), UnreadableDirs == 1 ? "directory" : "directories",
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

void LeftOutText(char* out, size_t bytes) {
    std::snprintf(out, bytes, "%d %s did not fit in the table (it holds %d).", static_cast<int>(LeftOutSubdirs),
                  LeftOutSubdirs == 1 ? "subdirectory" : "subdirectories", MaxRecords);
}

bool UpdateTable() {
    Unobserved nobody;
    return UpdateTable(nobody);
}

bool UpdateTable(UpdateProgress& progress) {
    LeftOutSubdirs = 0;
    UnreadableDirs = 0;
    FirstUnreadableDir.clear();
    FreeSubdirList();
    progress.Started();

    // The listing comes first, into the measurement's own list, and the
    // names to measure on the heap (batch runs must manage with a small
    // stack). Only once both are there is the table aged and refilled, so
    // an Update that cannot start leaves the table as it was.
    std::unique_ptr<const char*[]> dirs;
    if (ListSubdirs(".") != MeasureOutOfMemory) {
        dirs.reset(new (std::nothrow) const char*[MaxSubdirs]);
        if (!dirs) std::snprintf(ErrorText, ErrorTextBytes, "%s", OutOfMemoryText);
    }
    if (!dirs) {
        FreeSubdirList();
        progress.Failed(ErrorText);
        progress.Finished();
        return false;
    }
    // A directory the listing could not place is not measured: it stands
    // as an error.
    int n = 0, measured = 0;
    for (SubdirNode* node = SubdirList; node && n < MaxSubdirs; node = node->next, ++n)
        if (node->error == 0) dirs[measured++] = node->realName;
    LeftOutSubdirs = SubdirsNotListed;

    // Every result is in before the table changes: when each directory
    // failed, and all for one cause that hits the whole process, the
    // Update fails as a listing that cannot be read does. The boxes of failures that may yet turn out to
    // be that one cause are held back until it is settled.
    FailureHold hold(progress);
    {
        TreeMeasurement measurement(dirs.get(), measured, 0);
        int k = 0, j = 0;
        for (SubdirNode* node = SubdirList; node && k < n; node = node->next, ++k) {
            progress.Measuring(k, n);
            int cause;
            if (node->error != 0) {
                SetListedErrorText(*node);
                node->size = MeasureOutOfMemory;
                cause = node->error;
            } else {
                node->size = measurement.Result(j++);
                const MeasureNotes& notes = measurement.Notes();
                cause = notes.error;
                if (notes.unreadable > 0) {
                    if (UnreadableDirs == 0) FirstUnreadableDir = notes.firstUnreadable;
                    UnreadableDirs += notes.unreadable;
                }
            }
            if (node->size == MeasureOutOfMemory) hold.Failure(cause);
            else hold.Success();
        }
    }
    if (n > 0 && hold.AllFailedAlike()) {
        hold.ShowFirst();
        FreeSubdirList();
        UnreadableDirs = 0;
        progress.Finished();
        return false;
    }

    ShiftHistory();
    SetDate(0, TodayStamp());
    NoteTableUpdated();
    for (int k = 0; k < n && SubdirList; ++k) {
        SubdirNode* node = SubdirList;
        const int32_t v = node->size == MeasureOutOfMemory || node->size == MeasureTooBig ? node->size
                                                                                          : node->size >> 10;
        if (!MergeMeasurement(node->name, v)) ++LeftOutSubdirs;
        SubdirList = node->next;
        FreeSubdirNode(node);
    }
    FreeSubdirList();

    DropEmptyRecords();
    SortTable();
    progress.Finished();
    return true;
}

}  // namespace quentar
