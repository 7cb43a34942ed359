// The directory table in memory and in DIRSIZE.DAT.
#include "table/dirtable.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/system.h"

namespace quentar {

uint8_t* DirTable = nullptr;

namespace {

constexpr int CountOffset = 0;
constexpr int SortOffset = 10;
constexpr int DateOffset = 13;
constexpr int SizeOffset = 13;

std::string saveError;
std::string saveNotice;
std::string loadProblem;
std::string loadDamage;

// What the data file held when this run last loaded or saved it, so that a
// save sees whether another run has written it meanwhile.
enum class Baseline { None, Absent, Image };
Baseline baseline = Baseline::None;
std::string baselineImage;

int64_t updatedNs = 0;  // when an Update last put measurements in, 0 for never

int16_t Get16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
void Put16(uint8_t* p, int16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF);
}
int32_t Get32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
void Put32(uint8_t* p, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((u >> (8 * i)) & 0xFF);
}

// The data file lives in the current directory; a relative name reaches it
// whatever the length of the directory's path.
std::string DataFilePath() { return DataFileName; }

int ClampedCount(int16_t count) { return count < 0 ? 0 : count > MaxRecords ? MaxRecords : count; }

// The header, then as many records as it announces and a table can take;
// whatever the image does not supply stays zero. `table` must be zero.
// Only sound images come here (TableImageDamage is asked first); the
// clamps keep the table's bounds even so.
void LoadImageInto(uint8_t* table, const uint8_t* data, size_t length) {
    std::memcpy(table, data, std::min<size_t>(length, SlotBytes));
    const int16_t count = Get16(table + CountOffset);
    const int usable = ClampedCount(count);
    if (length > SlotBytes)
        std::memcpy(table + SlotBytes, data + SlotBytes,
                    std::min<size_t>(length - SlotBytes, static_cast<size_t>(usable) * SlotBytes));
    // The table now holds exactly the records it could take.
    if (count != usable) Put16(table + CountOffset, static_cast<int16_t>(usable));
}

DateStamp DateIn(const uint8_t* table, int slot) {
    const uint8_t* p = table + DateOffset + 4 * slot;
    DateStamp d;
    d.year = Get16(p);
    d.day = p[2];
    d.month = p[3];
    return d;
}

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

// Why a data file that is there cannot be loaded or saved over; "" when it
// can (read, missing, or no regular file).
std::string ReadProblem(const FileContents& file) {
    switch (file.outcome) {
    case ReadOutcome::SymbolicLink: return std::string(DataFileName) + " is a symbolic link";
    case ReadOutcome::Unreadable: return std::string(DataFileName) + " could not be read: " + file.error;
    case ReadOutcome::NotRegular: return std::string(DataFileName) + " is " + file.kind + ", not a data file";
    default: return "";
    }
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

// The table of a file that is missing, unreadable or damaged.
void ClearToEmptyTable() {
    SetRecordCount(0);
    SetSortMethod(SortByName);
    for (int k = 0; k < HistorySlots; ++k) SetDate(k, DateStamp{});
}

}  // namespace

DateStamp TodayStamp() {
    const CalendarDate today = Today();
    return DateStamp{static_cast<int16_t>(today.year - 1900), static_cast<uint8_t>(today.day),
                     static_cast<uint8_t>(today.month)};
}

bool AllocateDirTable() {
    // calloc, not new (std::nothrow): the latter throws and catches inside,
    // and with no memory left even for the exception that ends the program.
    DirTable = static_cast<uint8_t*>(std::calloc(TableBytes, 1));
    return DirTable != nullptr;
}

int16_t RecordCount() { return Get16(DirTable + CountOffset); }
int UsableRecordCount() { return ClampedCount(RecordCount()); }
void SetRecordCount(int16_t count) { Put16(DirTable + CountOffset, count); }
uint8_t GetSortMethod() { return DirTable[SortOffset]; }
void SetSortMethod(uint8_t method) { DirTable[SortOffset] = method; }

DateStamp GetDate(int slot) { return DateIn(DirTable, slot); }

void SetDate(int slot, DateStamp date) {
    uint8_t* p = DirTable + DateOffset + 4 * slot;
    Put16(p, date.year);
    p[2] = date.day;
    p[3] = date.month;
}

uint8_t* RecordSlot(int i) { return DirTable + SlotBytes * i; }

const char* RecordName(int i) {
    // A name without its zero (no sound file holds one, so only a table
    // written byte by byte) is cut to 12 characters in place. A terminated name is only read: the bytes
    // behind its zero stay as loaded.
    uint8_t* slot = RecordSlot(i);
    if (!std::memchr(slot, 0, NameBytes)) slot[NameBytes - 1] = 0;
    return reinterpret_cast<const char*>(slot);
}

void SetRecordName(int i, const char* name) {
    uint8_t* slot = RecordSlot(i);
    const size_t n = strnlen(name, NameBytes - 1);
    std::memcpy(slot, name, n);
    slot[n] = 0;
}

int32_t GetSize(int i, int slot) { return Get32(RecordSlot(i) + SizeOffset + 4 * slot); }
void SetSize(int i, int slot, int32_t value) { Put32(RecordSlot(i) + SizeOffset + 4 * slot, value); }

std::string TableImageDamage(const uint8_t* data, size_t length, uint64_t fileBytes) {
    if (fileBytes == 0) return "";
    if (fileBytes < SlotBytes)
        return "it holds " + std::to_string(fileBytes) + " bytes, less than its 37-byte header";
    const int16_t count = Get16(data + CountOffset);
    if (count < 0 || count > MaxRecords) return "its count, " + std::to_string(count) + ", is not 0 to 255";
    const size_t expected = static_cast<size_t>(SlotBytes) * static_cast<size_t>(count + 1);
    const bool zeroTail = fileBytes == length && length > expected &&
                          std::all_of(data + expected, data + length, [](uint8_t b) { return b == 0; });
    if (fileBytes != expected && !zeroTail)
        return "its size, " + std::to_string(fileBytes) + " bytes, does not fit its count of " + std::to_string(count);
    for (int k = 0; k < HistorySlots; ++k) {
        // Undated is all zero; a dated column has a day and a month. The
        // year is any the field holds.
        const DateStamp d = DateIn(data, k);
        if (d.Dated() && (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31))
            return "its date " + std::to_string(k) + " is not a calendar date";
    }
    for (int i = 1; i <= count; ++i)
        if (!std::memchr(data + SlotBytes * i, 0, NameBytes))
            return "the name of record " + std::to_string(i) + " has no ending zero";
    return "";
}

void LoadTable() {
    const FileContents file = ReadFileNoFollow(DataFilePath(), TableBytes + 1);
    loadProblem.clear();
    loadDamage.clear();
    baseline = Baseline::Absent;
    baselineImage.clear();
    if (file.outcome == ReadOutcome::Read) {
        baseline = Baseline::Image;
        baselineImage = file.data;
        const auto* image = reinterpret_cast<const uint8_t*>(file.data.data());
        // Judged by the file's whole length, of which only a table's worth is read.
        loadDamage = TableImageDamage(image, file.data.size(), file.size);
        if (loadDamage.empty()) {
            LoadTableImage(image, file.data.size());
        } else {
            ClearToEmptyTable();
            loadProblem = std::string(DataFileName) + " is damaged: " + loadDamage;
        }
        return;
    }
    loadProblem = ReadProblem(file);
    ClearToEmptyTable();
}

std::string LoadTableImage(const uint8_t* data, size_t length) {
    std::string damage = TableImageDamage(data, length);
    if (damage.empty() && length == 0) {
        ClearToEmptyTable();  // an empty file is the empty table
    } else if (damage.empty()) {
        LoadImageInto(DirTable, data, length);
    } else {
        // Nothing of a damaged file is used: its names and sizes would push
        // the real directories out, and its sort method would stay wrong.
        ClearToEmptyTable();
    }
    return damage;
}

const std::string& LoadProblem() { return loadProblem; }
const std::string& LoadDamage() { return loadDamage; }
bool LoadReadFile() { return baseline == Baseline::Image; }

const std::string& SaveNotice() { return saveNotice; }

const std::string& LastSaveError() { return saveError; }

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

// Before a save: why it must not be made ("" when it may), and the table
// merged with what another run saved meanwhile, where that can be merged.
// Out of line, so that the file image read here is off the stack while the
// save writes.
[[gnu::noinline]] static std::string PrepareSave(bool replaceDamaged) {
    std::string reason = loadProblem;
    if (!loadDamage.empty()) reason = replaceDamaged ? "" : loadProblem + DamagedFileAdvice;
    if (!reason.empty() || baseline == Baseline::None) return reason;
    // Another run may have saved since this one loaded the file.
    const FileContents now = ReadFileNoFollow(DataFilePath(), TableBytes + 1);
    reason = ReadProblem(now);
    if (now.outcome != ReadOutcome::Read || (baseline != Baseline::Absent && now.data == baselineImage)) return reason;
    std::string why;
    const auto* image = reinterpret_cast<const uint8_t*>(now.data.data());
    const std::string damage = TableImageDamage(image, now.data.size(), now.size);
    const bool merged = damage.empty() && MergeTable(image, now.data.size(), now.identity.modifiedNs, &why);
    if (!damage.empty()) why = damage;
    if (!merged) {
        if (!damage.empty() && !replaceDamaged)
            return std::string(DataFileName) + " is damaged: " + damage + DamagedFileAdvice;
        saveNotice = std::string(DataFileName) + (damage.empty() ? ", dated after today," : ", found damaged,") +
                     " was not merged:\n\r " + why + ".\n\r The file now holds this run's table alone.";
    }
    return reason;
}

bool SaveReport::KeepWaiting(int ms) {
    const struct timespec pause {ms / 1000, (ms % 1000) * 1'000'000L};
    nanosleep(&pause, nullptr);
    return true;
}

void SaveReport::Unlocked(const std::string&) {}

bool SaveTable(SaveReport& report, bool replaceDamaged, bool locked) {
    saveNotice.clear();
    std::string reason = PrepareSave(replaceDamaged);
    if (reason.empty()) {
        // What a killed save left behind goes now, and only while this run
        // holds the lock, so that no other save is writing one.
        if (locked) RemoveLeftTemporaries(DataFilePath(), TableBytes);
        const int count = UsableRecordCount();
        const size_t length = static_cast<size_t>(SlotBytes) * static_cast<size_t>(count + 1);
        if (WriteFileAtomically(DataFilePath(), DirTable, length, true, reason)) {
            baseline = Baseline::Image;
            baselineImage.assign(reinterpret_cast<const char*>(DirTable), length);
            loadProblem.clear();
            loadDamage.clear();
            return true;
        }
    }
    saveNotice.clear();
    saveError = reason;
    report.Failed(reason);
    return false;
}

// The console's save once the wait for the lock is over.
static bool SaveUnder(const DataFileLock& lock, SaveReport& report) {
    if (lock.GivenUp()) return false;
    if (lock.Busy()) {
        saveError = LockBusyReason;
        report.Failed(saveError);
        return false;
    }
    if (!lock.Problem().empty()) report.Unlocked(lock.Problem());
    return SaveTable(report, true, lock.Held());
}

bool SaveTableLocked(SaveReport& report) {
    {
        const DataFileLock lock(DataFilePath(), 0, true);
        if (!lock.Busy()) return SaveUnder(lock, report);
    }
    // Another run is busy with the directory, most likely an Update: the
    // save waits for it, and says so.
    report.Waiting();
    const auto pause = [](void* context, int ms) { return static_cast<SaveReport*>(context)->KeepWaiting(ms); };
    const DataFileLock lock(DataFilePath(), DataFileLockSeconds, true, pause, &report);
    return SaveUnder(lock, report);
}

int16_t CompareRecords(const uint8_t* a, const uint8_t* b) {
    switch (GetSortMethod()) {
    case SortBySize:
        return Get32(a + SizeOffset) > Get32(b + SizeOffset) ? -1 : 1;
    case SortByName:
        for (int i = 0;; ++i) {
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
            if (b[i] == 0 || i == NameBytes - 1) return 0;
        }
    case SortByChange: {
        // Two's-complement arithmetic on the stored values, markers included.
        const int32_t changeA = static_cast<int32_t>(static_cast<uint32_t>(Get32(a + SizeOffset)) -
                                                     static_cast<uint32_t>(Get32(a + SizeOffset + 4)));
        const int32_t changeB = static_cast<int32_t>(static_cast<uint32_t>(Get32(b + SizeOffset)) -
                                                     static_cast<uint32_t>(Get32(b + SizeOffset + 4)));
        if (changeA == changeB) return 0;
        return changeA > changeB ? -1 : 1;
    }
    default:
        std::printf("Memory corruption error detected!\n");
        return 0;
    }
}

void SortTable() {
    const int count = UsableRecordCount();
    if (count < 2) return;
    // Insertion sort over whole 37-byte slots, reserved bytes included. It
    // stays in bounds whatever the comparison answers (method 1 never
    // answers 0, a corrupt method always does), and 255 records are few.
    uint8_t held[SlotBytes];
    for (int i = 2; i <= count; ++i) {
        std::memcpy(held, RecordSlot(i), SlotBytes);
        int j = i;
        while (j > 1 && CompareRecords(held, RecordSlot(j - 1)) < 0) {
            std::memcpy(RecordSlot(j), RecordSlot(j - 1), SlotBytes);
            --j;
        }
        std::memcpy(RecordSlot(j), held, SlotBytes);
    }
}

}  // namespace quentar
