// Feeds arbitrary bytes to the program as DIRSIZE.DAT, then does with the
// table what the program does: sort by every method, age the history, draw
// the table view at every history offset, write the report to a printer
// and to a file, and merge the bytes in as the file another run saved.
// Nothing may read or write out of bounds. Most inputs are damaged and must
// leave the empty table; each is also mended into a sound image (count,
// length, dates and names put right), which must load as it is, so that
// the table's own code sees every kind of sound content too.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "table/dirtable.h"
#include "table/load.h"
#include "table/merge.h"
#include "table/sort.h"
#include "table/update.h"
#include "tests/support/memory_stream.h"
#include "tui/console.h"
#include "view/report.h"
#include "view/tableview.h"

using namespace quentar;
using quentar::testing::MemoryStream;

namespace {

// `data` as a sound image: as many whole records as it holds (at most
// 255), a date that is no calendar date made undated, every name ended.
std::string Mended(const uint8_t* data, size_t size) {
    std::string image(reinterpret_cast<const char*>(data), size);
    image.resize(std::max<size_t>(image.size(), SlotBytes), '\0');
    const size_t count = std::min<size_t>(image.size() / SlotBytes - 1, MaxRecords);
    image.resize(SlotBytes * (count + 1));
    image[0] = static_cast<char>(count & 0xFF);
    image[1] = static_cast<char>(count >> 8);
    for (int k = 0; k < HistorySlots; ++k) {
        char* d = &image[13 + 4 * k];
        const auto day = static_cast<uint8_t>(d[2]), month = static_cast<uint8_t>(d[3]);
        if (day < 1 || day > 31 || month < 1 || month > 12) std::memset(d, 0, 4);
    }
    for (size_t i = 1; i <= count; ++i) image[SlotBytes * i + NameBytes - 1] = '\0';
    return image;
}

void Exercise(const uint8_t* data, size_t size) {
    // A corrupt method prints at every comparison; sort by the real ones.
    const uint8_t loaded = GetSortMethod();
    for (uint8_t method : {SortBySize, SortByName, SortByChange}) {
        SetSortMethod(method);
        SortTable();
    }
    SetSortMethod(loaded);

    // The table window's interior, as the console has it.
    TextMode(ModeC80);
    ScreenRows = 25;
    SetWindow(2, 8, 57, ScreenRows - 2);
    for (int16_t top : {int16_t{1}, int16_t{14}, int16_t{250}}) {
        TopIndex = top;
        for (int16_t offset = 0; offset < 3; ++offset) DrawTable(offset);
    }
    for (bool printer : {true, false}) {
        MemoryStream stream(printer);
        PrintReport(stream);
    }
    ShiftHistory();
    for (uint8_t method : {SortBySize, SortByName, SortByChange}) {
        SetSortMethod(method);
        SortTable();
    }
    // The same bytes as the file another run saved, merged in at a save.
    SetSortMethod(SortByName);
    NoteTableUpdated();
    MergeTable(data, size, 0);
    MergeTable(data, size, INT64_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = AllocateDirTable();
    if (!ready) return 0;

    std::memset(DirTable, 0, TableBytes);
    if (!LoadTableImage(data, size).empty() && (RecordCount() != 0 || GetSortMethod() != SortByName))
        std::abort();  // a damaged image must leave the empty table
    Exercise(data, size);

    const std::string mended = Mended(data, size);
    const auto* image = reinterpret_cast<const uint8_t*>(mended.data());
    std::memset(DirTable, 0, TableBytes);
    if (!LoadTableImage(image, mended.size()).empty() ||
        std::memcmp(DirTable, image, mended.size()) != 0)
        std::abort();  // a sound image loads byte for byte
    Exercise(image, mended.size());
    return 0;
}
