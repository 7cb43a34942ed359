// Feeds arbitrary bytes to the program as DIRSIZE.DAT, then does with the
// table what the program does: sort by every method, age the history, draw
// the table view at every history offset and write the report to a printer
// and to a file. Nothing may read or write out of bounds.
#include <cstdint>
#include <cstring>
#include <string>

#include "table/dirtable.h"
#include "table/update.h"
#include "tests/support/memory_stream.h"
#include "tui/console.h"
#include "view/report.h"
#include "view/tableview.h"

using namespace quentar;
using quentar::testing::MemoryStream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = AllocateDirTable();
    if (!ready) return 0;
    std::memset(DirTable, 0, TableBytes);
    LoadTableImage(data, size);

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
    MergeTable(data, size, 0);
    MergeTable(data, size, INT64_MAX);
    return 0;
}
