// The directory table view. Every piece of text is placed with an explicit
// cursor move and cut at the window's right edge, so that a long value from
// a damaged data file can neither wrap onto the next line nor, on the
// bottom line, scroll the window.
#include "view/tableview.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "table/dirtable.h"
#include "tui/console.h"
#include "tui/mouse.h"

namespace quentar {

int16_t TopIndex = 1;

namespace {

constexpr int DisplayColumns = 3;
constexpr int ColumnPitch = 15;
constexpr int HeaderColumn = 14;  // date headers at 14, 29, 44
constexpr int ValueColumn = 15;   // value fields at 15, 30, 45
// Every field is written over the whole width its longest text can take, so
// that nothing of an earlier draw survives in it: a date header of a year
// from 2000 on ("(1) 12-31-101") is one character longer than the rest, and
// a value from a damaged file takes up to 15 ("-2,147,483,648K"), the whole
// pitch. The third column's field ends in column 54, where the longest value
// of the program's own making does and the blank line below the list does:
// a longer value is cut there, so that no line keeps a tail of one beyond
// what that blank line wipes.
constexpr size_t HeaderWidth = 13;
constexpr size_t ValueWidth = ColumnPitch;
constexpr size_t LastValueWidth = 10;

// The window's size as the console sees it now.
struct Interior {
    int width;
    int height;
};

Interior CurrentInterior() {
    const TextState s = GetTextState();
    return {s.winright - s.winleft + 1, s.winbottom - s.wintop + 1};
}

// Print `text` from (column, line) of the current window, at most up to its
// right edge. Writing the last cell wraps the cursor, which is harmless
// because the next text is placed explicitly, except on the bottom line,
// where it would scroll: there the last cell stays unwritten.
void PutAt(const Interior& in, int column, int line, const std::string& text) {
    if (column < 1 || column > in.width || line < 1 || line > in.height) return;
    const int last = line == in.height ? in.width - 1 : in.width;
    const int room = last - column + 1;
    if (room <= 0) return;
    GotoXY(column, line);
    CPutStr(static_cast<int>(text.size()) > room ? text.substr(0, static_cast<size_t>(room)) : text);
}

// Control bytes would move the console's cursor; a name from a damaged file
// shows them as '?'.
std::string PrintableName(const char* name) {
    std::string text(name);
    for (char& ch : text)
        if (static_cast<unsigned char>(ch) < 0x20) ch = '?';
    return text;
}

// `text` padded with blanks on the right to `width`; longer text stays whole.
std::string Field(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string ValueText(int32_t value) {
    switch (value) {
    case SizeOverflow: return "OVERFLOW ";
    case SizeError: return "   ERROR ";
    case SizeNA: return "     N/A ";
    default: {
        const std::string grouped = GroupedSize(value);
        return grouped.size() < 9 ? std::string(9 - grouped.size(), ' ') + grouped : grouped;
    }
    }
}

std::string DateHeader(int slot, const DateStamp& date) {
    char text[48];
    std::snprintf(text, sizeof text, "(%d) %02d-%02d-%02d", slot + 1, date.month, date.day, date.year);
    return text;
}

}  // namespace

std::string GroupedSize(int32_t kilobytes) {
    char decimal[16];
    std::snprintf(decimal, sizeof decimal, "%" PRId32, kilobytes);
    const std::string digits = decimal[0] == '-' ? decimal + 1 : decimal;

    // Built from the right: K, then the digits with a comma in front of
    // every complete group of three that has more digits before it.
    std::string reversed = "K";
    for (size_t n = 0; n < digits.size(); ++n) {
        if (n > 0 && n % 3 == 0) reversed += ',';
        reversed += digits[digits.size() - 1 - n];
    }
    if (decimal[0] == '-') reversed += '-';
    return std::string(reversed.rbegin(), reversed.rend());
}

void DrawTable(int16_t historyOffset) {
    GotoXY(1, 1);
    TheMouse.Hide();
    const Interior in = CurrentInterior();

    bool filled[DisplayColumns];
    for (int j = 0; j < DisplayColumns; ++j) {
        const int k = historyOffset + j;
        filled[j] = k >= 0 && k < HistorySlots && GetDate(k).Dated();
    }

    TextColor(14);
    TextBackground(1);
    PutAt(in, 1, 1, " Directory      ");
    for (int j = 0; j < DisplayColumns; ++j) {
        const int k = historyOffset + j;
        PutAt(in, HeaderColumn + ColumnPitch * j, 1,
              Field(filled[j] ? DateHeader(k, GetDate(k)) : std::string(), HeaderWidth));
    }
    PutAt(in, 1, 2, std::string(55, '-'));

    TextColor(15);
    const int count = UsableRecordCount();
    int line = 3;
    int i = TopIndex;
    for (; i < TopIndex + ScreenRows - 12 && i <= count; ++i, ++line) {
        char name[32];
        std::snprintf(name, sizeof name, " %-12s", PrintableName(RecordName(i)).c_str());
        PutAt(in, 1, line, name);
        for (int j = 0; j < DisplayColumns; ++j) {
            const std::string text = filled[j] ? ValueText(GetSize(i, historyOffset + j)) : std::string();
            const size_t width = j == DisplayColumns - 1 ? LastValueWidth : ValueWidth;
            PutAt(in, ValueColumn + ColumnPitch * j, line, Field(text, width).substr(0, width));
        }
    }
    // The line after the last record wipes what a list moved up by one
    // line left behind.
    GotoXY(1, line);
    if (count <= i) PutAt(in, 1, line, std::string(54, ' '));
    TheMouse.Show();
}

}  // namespace quentar
