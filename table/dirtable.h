// The directory table: one block of 256 slots of 37 bytes that is also the
// byte image of DIRSIZE.DAT. Slot 0 is the header (record count, sort
// method, three dates newest first), slots 1..count are the directory
// records (name and three sizes in K, newest first).
//
// The block is kept as raw bytes so that loading and saving are plain
// copies and reserved bytes survive untouched; the accessors below read and
// write the little-endian fields explicitly, independent of struct layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quentar {

inline constexpr int SlotBytes = 37;
inline constexpr int TableSlots = 256;
inline constexpr int MaxRecords = TableSlots - 1;
inline constexpr int TableBytes = SlotBytes * TableSlots;  // 9,472
inline constexpr int NameBytes = 13;                        // 12 characters + zero
inline constexpr int HistorySlots = 3;

// Size slot markers; any other value is a size in K.
inline constexpr int32_t SizeNA = -1;
inline constexpr int32_t SizeError = -2;
inline constexpr int32_t SizeOverflow = -3;

enum SortMethods : uint8_t { SortBySize = 1, SortByName = 2, SortByChange = 3 };

struct DateStamp {
    int16_t year = 0;  // year minus 1900
    uint8_t day = 0;
    uint8_t month = 0;
    bool Dated() const { return year != 0 || day != 0 || month != 0; }
};

// The table; null until the entry point allocates it.
extern uint8_t* DirTable;

// Allocate and zero the table. False when memory runs out (nothing is kept).
bool AllocateDirTable();

// Header fields.
int16_t RecordCount();
// The records the table really holds: the count kept within 0..255, so a
// damaged count never leads a reader past the table.
int UsableRecordCount();
void SetRecordCount(int16_t count);
uint8_t GetSortMethod();
void SetSortMethod(uint8_t method);
DateStamp GetDate(int slot);
void SetDate(int slot, DateStamp date);

// Record i (1..255) fields.
uint8_t* RecordSlot(int i);             // the record's 37 bytes
const char* RecordName(int i);          // at most 12 characters, always terminated
void SetRecordName(int i, const char* name);  // copies at most 12 characters and the zero
int32_t GetSize(int i, int slot);
void SetSize(int i, int slot, int32_t value);

// The data file, in the current directory.
inline constexpr const char* DataFileName = "DIRSIZE.DAT";
// How long a run waits for another run's lock on the data file before it
// gives up: far longer than an Update of a large tree takes.
inline constexpr int DataFileLockSeconds = 600;
inline constexpr const char* LockBusyReason = "another run holds the lock on this directory";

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

// Load DIRSIZE.DAT from the current directory; a missing or empty file
// gives the empty table (count 0, sort method 2, no dates). The file is
// never followed through a symbolic link, and a directory, FIFO or device
// in its place is never opened: such a node, a link, a file that could not
// be read, or a damaged one (TableImageDamage) also gives the empty table,
// and LoadProblem says why; no save replaces such a file then, except that
// the console's save replaces a damaged one.
void LoadTable();
// The same from a file image already in memory (the table must be zero);
// a damaged image leaves the empty table. Returns the damage ("" if none).
std::string LoadTableImage(const uint8_t* data, size_t length);
// Why the last LoadTable could not load an existing file ("" when it could).
const std::string& LoadProblem();
// Why the file that the last LoadTable found was damaged ("" when it was not).
const std::string& LoadDamage();
// Whether the last LoadTable read a file, sound or damaged (false when there
// was none, or nothing it could read).
bool LoadReadFile();
// What a refusal to use or replace a damaged file adds to its reason.
inline constexpr const char* DamagedFileAdvice = "; it must be removed or restored";

// Today as the table dates a measurement.
DateStamp TodayStamp();

// Whoever a save tells of its failure and of its wait for another run's
// lock. The console shows both in its current window; batch mode writes a
// failure to standard error.
class SaveReport {
public:
    // The save failed for `reason`, as the system gave it; the save
    // returns once this does.
    virtual void Failed(const std::string& reason) = 0;
    // Another run holds the directory's lock; the save waits for it.
    virtual void Waiting() = 0;
    // While it waits, about ten times a second: pauses up to `ms`, and
    // answers false to give the save up (nothing is saved then, and
    // Failed is not called).
    virtual bool KeepWaiting(int ms);
    // The lock cannot be taken, for `why`; the save goes on without it.
    virtual void Unlocked(const std::string& why);

protected:
    ~SaveReport() = default;
};

// Save the table to DIRSIZE.DAT in the current directory: the new image is
// written to a temporary file beside it and renamed over the old one only
// when every byte is written and flushed. When the file changed since it
// was loaded (another run saved meanwhile), the two tables are merged
// first (MergeTable); a file that cannot be merged (damaged, or dated
// after today) is replaced by this table alone, and SaveNotice says so. A
// damaged file is refused, unless `replaceDamaged` (the console's save,
// whose start-up box has said that Quit's Yes replaces it). On failure the
// old file is left exactly as it was, and the failure goes to `report`.
// Returns false then. Only a caller that holds the data file's lock says
// `locked`: the temporaries that killed saves left are removed then.
bool SaveTable(SaveReport& report, bool replaceDamaged = false, bool locked = false);
// The console's save: under the data file's lock, waited for at most
// DataFileLockSeconds (telling `report` first that it waits, and giving up
// when it answers so); a lock still held after that is a failed save. A
// lock that cannot be taken at all is told to `report` before the save
// goes on without it. It replaces a damaged file.
bool SaveTableLocked(SaveReport& report);

// What the last successful save did not merge, as lines for the error box
// ("" when it merged whatever it found).
const std::string& SaveNotice();

// The reason of the last failed SaveTable, as the system gave it.
const std::string& LastSaveError();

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

// -1 when a stands before b, 1 after, 0 equal, under the current method.
int16_t CompareRecords(const uint8_t* a, const uint8_t* b);
void SortTable();

}  // namespace quentar
