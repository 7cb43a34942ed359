// Loading DIRSIZE.DAT, and judging whether an image is sound.
#include "table/load.h"

#include <algorithm>
#include <cstring>

#include "platform/readfile.h"
#include "table/internal.h"

namespace quentar {

using namespace layout;
using namespace table_internal;

namespace {

// The table of a file that is missing, unreadable or damaged.
void ClearToEmptyTable() {
    SetRecordCount(0);
    SetSortMethod(SortByName);
    for (int k = 0; k < HistorySlots; ++k) SetDate(k, DateStamp{});
}

}  // namespace

namespace table_internal {

FileBaseline& TableBaseline() {
    static FileBaseline baseline;
    return baseline;
}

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

std::string ReadProblem(const FileContents& file) {
    switch (file.outcome) {
    case ReadOutcome::SymbolicLink: return std::string(DataFileName) + " is a symbolic link";
    case ReadOutcome::Unreadable: return std::string(DataFileName) + " could not be read: " + file.error;
    case ReadOutcome::NotRegular: return std::string(DataFileName) + " is " + file.kind + ", not a data file";
    default: return "";
    }
}

}  // namespace table_internal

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

LoadResult LoadTable() {
    const FileContents file = ReadFileNoFollow(DataFilePath(), TableBytes + 1);
    const bool read = file.outcome == ReadOutcome::Read;
    TableBaseline() = {read ? FileBaseline::Kind::Image : FileBaseline::Kind::Absent, read ? file.data : ""};
    LoadResult result;
    if (read) {
        result.readFile = true;
        const auto* image = reinterpret_cast<const uint8_t*>(file.data.data());
        // Judged by the file's whole length, of which only a table's worth
        // is read, and then by the bytes read: a file that changed size
        // between the two is damaged too, not a sound empty table.
        result.damage = TableImageDamage(image, file.data.size(), file.size);
        if (result.damage.empty()) result.damage = LoadTableImage(image, file.data.size());
        else ClearToEmptyTable();
        if (!result.damage.empty()) result.problem = std::string(DataFileName) + " is damaged: " + result.damage;
        return result;
    }
    result.problem = ReadProblem(file);
    ClearToEmptyTable();
    return result;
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

}  // namespace quentar
