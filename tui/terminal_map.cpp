#include "tui/terminal_map.h"

#include "base/cp437.h"

namespace quentar {

int TerminalColour(int pcColour) {
    // The PC counts blue, green, red in bits 0-2; terminals count red,
    // green, blue.
    static constexpr int Base[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return Base[pcColour & 7] + (pcColour & 8);
}

CellStyle StyleForAttribute(uint8_t attribute, ColourDepth depth) {
    const int pcFg = attribute & 0x0F;
    const int pcBg = (attribute >> 4) & 0x07;
    CellStyle style;
    style.blink = (attribute & 0x80) != 0;
    switch (depth) {
    case ColourDepth::Sixteen:
        style.fg = TerminalColour(pcFg);
        style.bg = TerminalColour(pcBg);
        break;
    case ColourDepth::Eight:
        style.fg = TerminalColour(pcFg & 7);
        style.bg = TerminalColour(pcBg);
        style.bold = pcFg >= 8;
        break;
    case ColourDepth::None:
        style.fg = 7;
        style.bg = 0;
        style.bold = pcFg >= 8;
        style.reverse = pcBg != 0;
        style.blank = pcFg == pcBg;
        return style;
    }
    if (style.fg == style.bg && !style.bold) {
        style.blank = true;
        style.fg = style.bg == 7 ? 0 : 7;
    }
    return style;
}

uint8_t PointerAttribute(uint8_t attribute) { return attribute ^ 0x77; }

int PcKeyForCharacter(char32_t ch) {
    if (ch == 0x7F) return 8;
    if (ch == 0) return -1;  // a lone 0 would read as the start of an extended key
    if (ch < 0x80) return static_cast<int>(ch);
    if (ch < 0xA0) return -1;  // C1 controls are no characters
    // A character the code page has only among its control codes (the
    // smiley is 0x01, the left arrow 0x1B, the Esc key's code) must not act
    // as that key, and one it lacks still is a key: both come as '?'.
    const int code = UnicodeToCp437(ch);
    return code >= 0x80 ? code : '?';
}

}  // namespace quentar
