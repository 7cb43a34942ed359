// The Update: the one operation that puts new measurements into the table.
//
// The subtrees are measured in the background as soon as they are listed;
// what the user sees still follows the list: the bar advances before each
// directory's result is taken, errors appear in list order, and each result
// is merged as it is taken.
#include "table/update.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/errortext.h"
#include "platform/system.h"
#include "scan/measure.h"
#include "table/dirtable.h"

namespace quentar {

int32_t LeftOutSubdirs = 0;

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

}  // namespace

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
    std::snprintf(out, bytes, "%d subdirectories did not fit in the table (it holds %d).",
                  static_cast<int>(LeftOutSubdirs), MaxRecords);
}

bool UpdateTable() {
    Unobserved nobody;
    return UpdateTable(nobody);
}

bool UpdateTable(UpdateProgress& progress) {
    LeftOutSubdirs = 0;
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
    int n = 0;
    for (SubdirNode* node = SubdirList; node && n < MaxSubdirs; node = node->next) dirs[n++] = node->realName;
    LeftOutSubdirs = SubdirsNotListed;

    ShiftHistory();
    const CalendarDate today = Today();
    DateStamp stamp;
    stamp.year = static_cast<int16_t>(today.year - 1900);
    stamp.day = static_cast<uint8_t>(today.day);
    stamp.month = static_cast<uint8_t>(today.month);
    SetDate(0, stamp);
    NoteTableUpdated();

    {
        TreeMeasurement measurement(dirs.get(), n, 0);
        for (int k = 0; k < n && SubdirList; ++k) {
            SubdirNode* node = SubdirList;
            progress.Measuring(k, n);
            node->size = measurement.Result(k);
            if (node->size == MeasureOutOfMemory) progress.Failed(ErrorText);
            const int32_t v = node->size == MeasureOutOfMemory || node->size == MeasureTooBig
                                  ? node->size
                                  : node->size >> 10;
            if (!MergeMeasurement(node->name, v)) ++LeftOutSubdirs;
            SubdirList = node->next;
            FreeSubdirNode(node);
        }
    }
    FreeSubdirList();

    DropEmptyRecords();
    SortTable();
    progress.Finished();
    return true;
}

}  // namespace quentar
