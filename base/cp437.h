// Code page 437, the character set of the emulated screen and of the names
// in the data file, as a terminal can show it: the Unicode glyph of every
// code, the terminal line-drawing (VT100 alternate character set) code for
// the frames and symbols that have one, and a plain ASCII stand-in for
// terminals that have neither. Kept apart from the renderer so that the
// tables can be checked without a terminal, and below every layer so that
// the export writes names with the glyphs the console shows.
#pragma once

#include <cstdint>

namespace quentar {

// The glyph of a CP437 code. Code 0 shows as a blank.
char32_t Cp437ToUnicode(uint8_t code);

// The CP437 code whose glyph is `ch`, or -1 (typed characters come back
// through this, so "é" arrives as 0x82 like on the PC).
int UnicodeToCp437(char32_t ch);

// The alternate-character-set code ('l' upper-left corner, 'q' horizontal
// line, ...) that draws this CP437 code on a terminal without Unicode, or
// 0 when there is none. Double lines fall back to single ones.
char Cp437ToAcs(uint8_t code);

// A printable ASCII character (0x20..0x7E) that stands for the code.
char Cp437ToAscii(uint8_t code);

}  // namespace quentar
