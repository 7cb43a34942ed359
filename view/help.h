// The help viewer: reads the packed help file that lies beside the
// executable and shows its 135 lines as nine pages of 15 in a "Help"
// window, paged with "Next Screen" / "Prev Screen" and left with
// "Exit Help". A help file that cannot be opened gives a blinking "Error"
// box naming the path that was tried.
//
// The file format: seven-bit characters packed eight into seven bytes,
// most significant bit first, no header; lines end in line feeds, a run of
// line feeds is one separator, and a line that is to show empty starts
// with "~". The unpacker and the splitter are pure functions over a
// caller's fixed text area, shared with the fuzzer and the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quentar {

inline constexpr size_t HelpReadBytes = 10000;  // at most this much of the file is read
inline constexpr size_t HelpAreaChars = 10000;  // the unpacked text area
inline constexpr int HelpLineCount = 135;
inline constexpr int HelpPageLines = 15;
inline constexpr int HelpPageCount = HelpLineCount / HelpPageLines;  // 9

// The help file beside the program: the directory of programPath (with its
// slash) followed by "QUENTAR.HLP"; a bare name gives the bare file name.
std::string HelpFilePath(const char* programPath);

// Zero the whole area, then unpack character i of the bit stream into
// position i for i < (8 n) / 7 + 2. Bits beyond the n bytes read as zero.
// The last position of the area is never written, so the text always ends
// inside it: a file longer than 8749 bytes (for a 10000-character area) is
// cut where the area ends. Returns the number of positions unpacked.
size_t UnpackHelp(const uint8_t* bytes, size_t n, char* area, size_t areaChars);

// Split the text in place into at most 135 lines: runs of line feeds are
// one separator, each line is ended by a zero written over its line feed,
// and lines past the end of the text are null. Lines 2 to 135 that start
// with "~" become empty; the first line is kept as it is. Never reads or
// writes outside the area; its last position is treated as the end of the
// text. Returns the number of lines found.
using HelpLines = std::array<const char*, HelpLineCount>;
int SplitHelpLines(char* area, size_t areaChars, HelpLines& lines);

// The Help command: show the help file beside the real executable.
void ShowHelp();
// Show the help file at `path` until "Exit Help", or the error box naming
// the path until "OK". Called with the table window current and the pointer
// shown; leaves the screen, the active window and the pointer as it found
// them.
void ShowHelpFile(const std::string& path);

}  // namespace quentar
