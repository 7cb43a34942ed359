// The status line: three figures built into one 80-character row and poked
// into the last screen row.
#include "view/statusline.h"

#include <cstdio>

#include "tui/console.h"

namespace quentar {

namespace {

constexpr size_t RowWidth = 80;
constexpr uint8_t StatusAttribute = 3;  // cyan on black
const std::string Gap(14, ' ');

std::string Format(const char* format, long long value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Put `text` at 0-based `column` of `row`, dropping whatever stood there and
// after, and pad the gap in front with blanks if the row was shorter.
void PlaceAt(std::string& row, size_t column, const std::string& text) {
    row.resize(column, ' ');
    row += text;
    row += Gap;
}

}  // namespace

std::string StatusRowText(const StatusFigures& figures) {
    const std::string current =
        Format("  Current Dir: %lld K", static_cast<long long>(figures.currentDirBytes >> 10));
    const std::string free =
        figures.freeKnown ? Format("  Space Free: %lld K", static_cast<long long>(figures.freeBytes >> 10))
                          : std::string("  Space Free: UNKNOWN");
    const std::string subdir = figures.subdirKnown
                                   ? Format("Subdir Total: %lld K", static_cast<long long>(figures.subdirK))
                                   : std::string("  Subdir Total: UNKNOWN");

    std::string row = current + Gap;
    PlaceAt(row, 30, free);
    // The subdirectory text ends in column 77, however long it is.
    PlaceAt(row, subdir.size() < 77 ? 77 - subdir.size() : 0, subdir);
    row.resize(RowWidth, ' ');
    return row;
}

void DrawStatusLine() {
    const std::string row = StatusRowText(GatherStatusFigures());
    const uint16_t segment = ScreenSegment();
    const uint16_t base = static_cast<uint16_t>((ScreenRows - 1) * 160);
    for (size_t col = 0; col < RowWidth; ++col) {
        const uint16_t offset = static_cast<uint16_t>(base + 2 * col);
        PokeByte(segment, offset, static_cast<uint8_t>(row[col]));
        PokeByte(segment, static_cast<uint16_t>(offset + 1), StatusAttribute);
    }
}

}  // namespace quentar
