// The status line in the screen's last row: the size of the current
// directory's own files, the free space on its drive and the total of the
// watched subdirectories' newest sizes, worked out afresh for every
// drawing. Written straight into screen memory, so the windowed output
// (active window, cursor, colours) is left alone.
//
// The row's layout is pinned by the table of StatusRow.TextsAtTheirColumns
// and by StatusRow.FiguresNeverLoseADigitOrMeet; a column each is read by
// StatusFiguresTest.CurrentDirCountsOwnFilesOnly and SubdirTotalLeavesMarkersOut
// (all in tests/status_test.cpp), and off the real program by
// tests/e2e/console_screen.sh (columns 1, 31 and 55), readme_example.sh (the
// README's figures) and lib/screen.sh (a drawn screen ends in the subdirectory
// text). Whole-screen tests draw given figures and compare with StatusRowText.
#pragma once

#include <cstdint>
#include <string>

namespace quentar {

// 64 bits, so that large drives and large tables are shown in full.
struct StatusFigures {
    uint64_t currentDirBytes = 0;  // files' own sizes, not rounded to clusters
    bool freeKnown = false;        // false when the drive cannot be queried
    uint64_t freeBytes = 0;
    bool subdirKnown = false;  // false for an empty table
    int64_t subdirK = 0;       // slot 0 of every record, markers left out
};

// Read the current directory, its drive and the DirTable.
StatusFigures GatherStatusFigures();

// The status row, exactly 80 characters: the current-dir text from column 1,
// the free-space text from column 31, the subdirectory text ending in
// column 77, blanks elsewhere.
std::string StatusRowText(const StatusFigures& figures);

// Gather the figures and write the row into screen row ScreenRows, attribute 3.
void DrawStatusLine();
// The same with figures given, not gathered (a screen of known figures).
void DrawStatusLine(const StatusFigures& figures);

}  // namespace quentar
