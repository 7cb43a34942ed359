// The status line: three live figures built into one 80-character row and
// poked into the last screen row.
#include "view/statusline.h"

#include <cstdio>

#include "platform/dirsum.h"
#include "platform/system.h"
#include "table/dirtable.h"
#include "tui/console.h"

namespace quentar {

namespace {

constexpr size_t RowWidth = 80;
constexpr uint8_t StatusAttribute = 3;  // cyan on black
const std::string Gap(14, ' ');

// The places of the texts, 0-based: the first two start at fixed columns,
// the third ends in column 77.
constexpr size_t FreeColumn = 30;
constexpr size_t SubdirEnd = 77;

// K, then M, G and T, 1024 apart.
constexpr char Units[] = {'K', 'M', 'G', 'T'};
constexpr int UnitCount = 4;

// `label`, the figure in unit `unit` (whole units, the remainder of the
// magnitude dropped) and the unit letter.
std::string FigureText(const char* label, int64_t kilobytes, int unit) {
    const bool negative = kilobytes < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(kilobytes) : static_cast<uint64_t>(kilobytes);
    magnitude >>= 10 * unit;
    char text[64];
    std::snprintf(text, sizeof text, "%s%s%llu %c", label, negative ? "-" : "",
                  static_cast<unsigned long long>(magnitude), Units[unit]);
    return text;
}

// A figure that the row shows, or a fixed text when it is unknown.
struct Figure {
    const char* label;
    bool known;
    int64_t kilobytes;
    const char* unknown;
    std::string Text(int unit) const { return known ? FigureText(label, kilobytes, unit) : unknown; }
};

// Whether a text ending at 0-based `end` (exclusive) keeps every character
// before the next text, beginning at `start`: touching is fitting.
bool Fits(size_t end, size_t start) { return end <= start; }

// Put `text` at 0-based `column` of `row`, dropping whatever stood there and
// after, and pad the gap in front with blanks if the row was shorter.
void PlaceAt(std::string& row, size_t column, const std::string& text) {
    row.resize(column, ' ');
    row += text;
    row += Gap;
}

bool IsMarker(int32_t value) { return value == SizeNA || value == SizeError || value == SizeOverflow; }

}  // namespace

StatusFigures GatherStatusFigures() {
    StatusFigures figures;
    figures.currentDirBytes = CurrentDirFileBytes();

    const DriveInfo drive = QueryDrive(".");
    figures.freeKnown = drive.ok;
    figures.freeBytes = drive.ok ? drive.freeBytes : 0;

    const int count = UsableRecordCount();
    figures.subdirKnown = count > 0;
    for (int i = 1; i <= count; ++i) {
        const int32_t size = GetSize(i, 0);
        if (!IsMarker(size)) figures.subdirK += size;
    }
    return figures;
}

std::string StatusRowText(const StatusFigures& figures) {
    const Figure current{"  Current Dir: ", true, static_cast<int64_t>(figures.currentDirBytes >> 10), ""};
    const Figure free{"  Space Free: ", figures.freeKnown, static_cast<int64_t>(figures.freeBytes >> 10),
                      "  Space Free: UNKNOWN"};
    const Figure subdir{"Subdir Total: ", figures.subdirKnown, figures.subdirK, "  Subdir Total: UNKNOWN"};

    // A figure stays in K while its text does not run into the next one
    // (touching it is fine), and takes the smallest larger unit that does
    // not otherwise: only a text that would lose a character changes. The subdirectory text yields only
    // when the free-space text cannot fit before it in any unit. Should
    // nothing fit, the later text overwrites the end of the earlier one.
    std::string freeText, subdirText;
    bool fits = false;
    for (int subdirUnit = 0; subdirUnit < UnitCount && !fits; ++subdirUnit) {
        subdirText = subdir.Text(subdirUnit);
        const size_t subdirStart = subdirText.size() < SubdirEnd ? SubdirEnd - subdirText.size() : 0;
        for (int freeUnit = 0; freeUnit < UnitCount && !fits; ++freeUnit) {
            freeText = free.Text(freeUnit);
            fits = Fits(FreeColumn + freeText.size(), subdirStart);
        }
    }
    std::string currentText;
    for (int unit = 0; unit < UnitCount; ++unit) {
        currentText = current.Text(unit);
        if (Fits(currentText.size(), FreeColumn)) break;
    }

    std::string row = currentText + Gap;
    PlaceAt(row, FreeColumn, freeText);
    // The subdirectory text ends in column 77, however long it is.
    PlaceAt(row, subdirText.size() < SubdirEnd ? SubdirEnd - subdirText.size() : 0, subdirText);
    row.resize(RowWidth, ' ');
    return row;
}

void DrawStatusLine() { DrawStatusLine(GatherStatusFigures()); }

void DrawStatusLine(const StatusFigures& figures) {
    const std::string row = StatusRowText(figures);
    const uint16_t segment = ScreenSegment();
    const uint16_t base = static_cast<uint16_t>((ScreenRows - 1) * 160);
    for (size_t col = 0; col < RowWidth; ++col) {
        const uint16_t offset = static_cast<uint16_t>(base + 2 * col);
        PokeByte(segment, offset, static_cast<uint8_t>(row[col]));
        PokeByte(segment, static_cast<uint16_t>(offset + 1), StatusAttribute);
    }
}

}  // namespace quentar
