// How the renderer turns PC attributes and terminal keys into terminal
// styles and PC key codes. Pure functions, kept apart from the renderer so
// that they can be checked without a terminal.
#pragma once

#include <cstdint>

namespace quentar {

// How many colours the terminal can show for the PC's sixteen.
enum class ColourDepth {
    None,     // monochrome: light backgrounds as reverse video, bright as bold
    Eight,    // eight colours: bright foregrounds as bold
    Sixteen,  // sixteen colours: every PC colour as itself
};

// A cell's look on the terminal. Colours are terminal colour numbers
// (0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white,
// 8-15 their bright forms).
struct CellStyle {
    int fg = 7, bg = 0;
    bool bold = false;
    bool blink = false;
    bool reverse = false;
    // The character cannot be seen (foreground as background): it is drawn
    // as a blank, with a foreground chosen so that no colour pair is spent
    // on an invisible combination.
    bool blank = false;
};

// PC colour 0-15 (0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta,
// 6 brown, 7 light grey, 8-15 bright) to the terminal's colour number.
int TerminalColour(int pcColour);

// Attribute byte (foreground bits 0-3, background 4-6, blink 7) to a style.
CellStyle StyleForAttribute(uint8_t attribute, ColourDepth depth);

// The attribute of the cell under the mouse pointer: both colours inverted,
// as a text-mode mouse driver draws its pointer, so that it shows on every
// background.
uint8_t PointerAttribute(uint8_t attribute);

// The PC key code of a typed character, or -1 for none (NUL, C1 controls):
// ASCII as itself (Delete as Backspace), a character of code page 437 as
// its code (e acute 0x82), any other character as '?'.
int PcKeyForCharacter(char32_t ch);

}  // namespace quentar
