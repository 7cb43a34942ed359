// The merge of this run's table with the file another run saved meanwhile.
#include "table/merge.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "table/internal.h"
#include "table/load.h"
#include "table/sort.h"

namespace quentar {

using namespace layout;
using namespace table_internal;

namespace {

// When an Update last put measurements in, 0 for never. It belongs to the
// table in memory, as DirTable does: whichever save comes next asks it.
int64_t updatedNs = 0;

bool SameDate(DateStamp a, DateStamp b) { return a.year == b.year && a.month == b.month && a.day == b.day; }
bool Newer(DateStamp a, DateStamp b) {
    if (a.year != b.year) return a.year > b.year;
    if (a.month != b.month) return a.month > b.month;
    return a.day > b.day;
}

// The record of `table` whose name is the name in `slot`; 0 when none.
int FindName(const uint8_t* table, const uint8_t* slot) {
    const int count = ClampedCount(Get16(table + CountOffset));
    for (int i = 1; i <= count; ++i)
        if (std::strncmp(reinterpret_cast<const char*>(table + SlotBytes * i), reinterpret_cast<const char*>(slot),
                         NameBytes - 1) == 0)
            return i;
    return 0;
}

// A table's newest date after `today`, if it holds one.
std::optional<DateStamp> DateAfter(const uint8_t* table, DateStamp today) {
    std::optional<DateStamp> latest;
    for (int k = 0; k < HistorySlots; ++k) {
        const DateStamp d = DateIn(table, k);
        if (d.Dated() && Newer(d, today) && (!latest || Newer(d, *latest))) latest = d;
    }
    return latest;
}

int64_t NowNs() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

void NoteTableUpdated() { updatedNs = NowNs(); }

bool MergeTable(const uint8_t* image, size_t length, int64_t imageModifiedNs, std::string* why) {
    const std::string damage = TableImageDamage(image, length);
    if (!damage.empty()) {
        if (why) *why = damage;
        return false;
    }
    std::vector<uint8_t> mine(DirTable, DirTable + TableBytes);
    std::vector<uint8_t> theirs(TableBytes, 0);
    LoadImageInto(theirs.data(), image, length);
    // Dates after today come from a wrong clock; merged, they would push
    // every true column out.
    if (const std::optional<DateStamp> late = DateAfter(theirs.data(), TodayStamp())) {
        if (why) {
            char date[32];
            std::snprintf(date, sizeof date, "%02d-%02d-%d", late->month, late->day, late->year + 1900);
            *why = std::string("its newest date is ") + date;
        }
        return false;
    }
    const bool theirsLater = imageModifiedNs > updatedNs;
    // This run's own last Update, the newest column of its table: what the
    // user confirmed is never merged away.
    const bool ownUpdate = updatedNs != 0 && DateIn(mine.data(), 0).Dated();

    // The dated columns of both; a date that both hold only from the table
    // of the later Update.
    struct Column {
        const uint8_t* table;
        int slot;
        DateStamp date;
    };
    std::vector<Column> columns;
    auto addColumns = [&](const uint8_t* table, const uint8_t* rival, bool winsTies) {
        for (int k = 0; k < HistorySlots; ++k) {
            const DateStamp date = DateIn(table, k);
            if (!date.Dated()) continue;
            const bool own = ownUpdate && table == mine.data() && k == 0;
            bool rivalHolds = false;
            for (int r = 0; r < HistorySlots; ++r) rivalHolds |= SameDate(DateIn(rival, r), date);
            if (!rivalHolds || winsTies || own) columns.push_back({table, k, date});
        }
    };
    // The later table's columns first, so that of two columns of one date
    // the later measurement stands first (the sort below is stable).
    if (theirsLater) {
        addColumns(theirs.data(), mine.data(), true);
        addColumns(mine.data(), theirs.data(), false);
    } else {
        addColumns(mine.data(), theirs.data(), true);
        addColumns(theirs.data(), mine.data(), false);
    }
    std::stable_sort(columns.begin(), columns.end(),
                     [](const Column& a, const Column& b) { return Newer(a.date, b.date); });
    if (columns.size() > HistorySlots) {
        // The own Update keeps the last place when newer columns fill the rest.
        const auto own = std::find_if(columns.begin(), columns.end(), [&](const Column& c) {
            return ownUpdate && c.table == mine.data() && c.slot == 0;
        });
        if (own != columns.end() && own - columns.begin() >= HistorySlots) columns[HistorySlots - 1] = *own;
        columns.resize(HistorySlots);
    }

    // Every directory of either table, each slot kept whole (reserved bytes
    // included), its sizes taken column by column.
    int count = 0;
    auto take = [&](const uint8_t* table, int i) {
        if (count >= MaxRecords) return;
        uint8_t record[SlotBytes];
        std::memcpy(record, table + SlotBytes * i, SlotBytes);
        bool measured = false;
        for (int c = 0; c < HistorySlots; ++c) {
            int32_t value = SizeNA;
            if (c < static_cast<int>(columns.size())) {
                const uint8_t* source = columns[c].table;
                const int j = source == table ? i : FindName(source, record);
                if (j) value = Get32(source + SlotBytes * j + SizeOffset + 4 * columns[c].slot);
            }
            Put32(record + SizeOffset + 4 * c, value);
            measured |= value != SizeNA;
        }
        if (!measured) return;
        std::memcpy(RecordSlot(++count), record, SlotBytes);
    };
    const int mineCount = ClampedCount(Get16(mine.data() + CountOffset));
    const int theirsCount = ClampedCount(Get16(theirs.data() + CountOffset));
    for (int i = 1; i <= mineCount; ++i) take(mine.data(), i);
    for (int i = 1; i <= theirsCount; ++i)
        if (!FindName(mine.data(), theirs.data() + SlotBytes * i)) take(theirs.data(), i);

    for (int c = 0; c < HistorySlots; ++c)
        SetDate(c, c < static_cast<int>(columns.size()) ? columns[c].date : DateStamp{});
    SetRecordCount(static_cast<int16_t>(count));
    SortTable();
    return true;
}

}  // namespace quentar
