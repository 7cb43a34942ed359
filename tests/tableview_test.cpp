// The directory table view, read back cell for cell from the headless
// console: grouped numbers, heading and rule, record lines and their value
// fields, the blank line after the last record, and damaged values that
// must neither wrap nor scroll the window.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/console_guard.h"
#include "support/table_fixture.h"
#include "table/dirtable.h"
#include "table/sort.h"
#include "tui/console.h"
#include "tui/headless.h"
#include "view/banner.h"
#include "view/tableview.h"

using namespace quentar;
using quentar::testing::AddRecord;

namespace {

TEST(GroupedSize, CommasEveryThreeDigitsAndTheLetterK) {
    const struct {
        int32_t value;
        const char* text;
    } cases[] = {
        {0, "0K"},
        {7, "7K"},
        {123, "123K"},
        {1234, "1,234K"},
        {12345, "12,345K"},
        {123456, "123,456K"},
        {1234567, "1,234,567K"},
        {1500000, "1,500,000K"},
        {-5, "-5K"},
        {-123, "-123K"},
        {-1234, "-1,234K"},
        {-123456, "-123,456K"},
        {INT32_MAX, "2,147,483,647K"},
        {INT32_MIN, "-2,147,483,648K"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GroupedSize(c.value), c.text) << c.value;
    }
}

constexpr int Width = 56;  // interior of the table window

// The table window's interior as DrawMenuBar leaves it, opened by hand so
// that these tests depend on nothing but the console. Every cell starts as
// 'x' so that a test sees exactly which cells the view wrote.
class TableView : public ::testing::Test {
protected:
    void Open(int rows) {
        console_.Start(rows);
        ASSERT_EQ(ScreenHeight(), rows);
        ScreenRows = static_cast<int16_t>(rows);
        ASSERT_NO_FATAL_FAILURE(quentar::testing::ClearTable());
        SetSortMethod(SortByName);
        TopIndex = 1;
        SetWindow(2, 8, 57, rows - 2);
        TextColor(15);
        TextBackground(1);
        for (int row = 8; row <= rows - 2; ++row) {
            for (int col = 2; col <= 57; ++col) {
                const uint16_t offset = static_cast<uint16_t>((row - 1) * 160 + (col - 1) * 2);
                PokeByte(ScreenSegment(), offset, 'x');
                PokeByte(ScreenSegment(), static_cast<uint16_t>(offset + 1), 0x1F);
            }
        }
        GotoXY(1, 1);
    }
    void TearDown() override { console_.Stop(); }

    int Lines() const { return ScreenRows - 9; }
    // Interior text of one line.
    static std::string Line(int line) { return RowText(line + 7, 2, 57); }
    static uint8_t Attr(int column, int line) { return CellAttr(column + 1, line + 7); }

    static void DateAll() {
        SetDate(0, {93, 29, 9});
        SetDate(1, {93, 22, 9});
        SetDate(2, {93, 15, 9});
    }

    quentar::testing::ConsoleGuard<> console_;
};

// `text` placed at 1-based `column` over a line of 56 'x'.
std::string Over(std::string line, int column, const std::string& text) {
    line.replace(static_cast<size_t>(column - 1), text.size(), text);
    return line;
}
std::string Untouched() { return std::string(Width, 'x'); }
std::string Padded(std::string text, size_t width) {
    text.resize(std::max(text.size(), width), ' ');
    return text;
}
std::string Name(int n) {
    char name[16];
    std::snprintf(name, sizeof name, "D%d", n);
    return name;
}

TEST_F(TableView, EmptyTableDrawsHeadingRuleAndBlankLine) {
    Open(25);
    DrawTable(0);
    std::string heading = Over(Untouched(), 1, " Directory      ");
    for (int column : {14, 29, 44}) heading = Over(heading, column, std::string(13, ' '));
    EXPECT_EQ(Line(1), heading);
    EXPECT_EQ(Line(2), Over(Untouched(), 1, std::string(55, '-')));
    EXPECT_EQ(Line(3), Over(Untouched(), 1, std::string(54, ' ')));
    EXPECT_EQ(Line(4), Untouched());
    for (int column = 1; column <= 55; ++column) {
        if (Line(1)[column - 1] != 'x') {
            EXPECT_EQ(Attr(column, 1), 0x1E) << column;
        }
        EXPECT_EQ(Attr(column, 2), 0x1E) << column;
    }
    for (int column = 1; column <= 54; ++column) EXPECT_EQ(Attr(column, 3), 0x1F) << column;
}

TEST_F(TableView, ValuesAndMarkersInTheirFieldsAndUndatedSlotsBlank) {
    Open(25);
    SetDate(0, {93, 29, 9});
    SetDate(1, {93, 1, 10});  // slot 2 stays undated
    AddRecord("ZERO", 0, 123, 777);
    AddRecord("THOUSANDS", 1234, 123456, SizeError);
    AddRecord("MILLIONS", 1234567, 1500000, 5);
    AddRecord("MARKERS", SizeNA, SizeError, 5);
    AddRecord("OVER", SizeOverflow, -5, 5);
    AddRecord("NEGATIVE", -1234, -4, 5);
    AddRecord("TWELVE.CHARS", 1, 2, 3);
    DrawTable(0);

    EXPECT_EQ(Line(1), Over(Over(Over(Over(Untouched(), 1, " Directory      "), 14, "(1) 09-29-93 "), 29,
                                 "(2) 10-01-93 "),
                            44, std::string(13, ' ')));
    const struct {
        const char* name;
        const char* first;
        const char* second;
    } rows[] = {
        {"ZERO", "       0K ", "     123K "},        {"THOUSANDS", "   1,234K ", " 123,456K "},
        {"MILLIONS", "1,234,567K", "1,500,000K"},   {"MARKERS", "     N/A  ", "   ERROR  "},
        {"OVER", "OVERFLOW  ", "      -5K "},       {"NEGATIVE", "  -1,234K ", "      -4K "},
        {"TWELVE.CHARS", "       1K ", "       2K "},
    };
    int line = 3;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        char name[16];
        std::snprintf(name, sizeof name, " %-12s", r.name);
        std::string expected = Over(Untouched(), 1, name);
        // The first two fields cleared over the pitch, the third to column 54.
        expected = Over(expected, 15, Padded(r.first, 15));
        expected = Over(expected, 30, Padded(r.second, 15));
        expected = Over(expected, 45, std::string(10, ' '));  // undated, whatever the record holds
        EXPECT_EQ(Line(line), expected);
        for (int column = 1; column <= 54; ++column) {
            if (Line(line)[column - 1] != 'x') {
                EXPECT_EQ(Attr(column, line), 0x1F) << column;
            }
        }
        ++line;
    }
    EXPECT_EQ(Line(line), Over(Untouched(), 1, std::string(54, ' ')));
}

TEST_F(TableView, HistoryOffsetTwoFillsOnlyTheFirstColumn) {
    Open(25);
    DateAll();
    AddRecord("SRC", 100, 200, 300);
    DrawTable(2);
    EXPECT_EQ(Line(1), Over(Over(Over(Over(Untouched(), 1, " Directory      "), 14, "(3) 09-15-93 "), 29,
                                 std::string(13, ' ')),
                            44, std::string(13, ' ')));
    EXPECT_EQ(Line(3), Over(Over(Over(Over(Untouched(), 1, " SRC         "), 15, Padded("     300K", 15)), 30,
                                 std::string(15, ' ')),
                            45, std::string(10, ' ')));
}

TEST_F(TableView, LongValuesStayOnTheirLineAndNeverScroll) {
    Open(25);
    DateAll();
    SetDate(2, {125, 30, 9});  // 2025: the third header reaches the last column
    AddRecord("BIG", 1, 2, 1500000);
    AddRecord("DAMAGED", INT32_MIN, INT32_MIN, INT32_MIN);
    AddRecord("\n\n\r\b\n\n", 1, 2, 3);
    AddRecord("NEXT", 4, 5, 6);
    DrawTable(0);

    std::string heading = Over(Untouched(), 1, " Directory      ");
    heading = Over(Over(Over(heading, 14, "(1) 09-29-93 "), 29, "(2) 09-22-93 "), 44, "(3) 09-30-125");
    EXPECT_EQ(Line(1), heading);
    EXPECT_EQ(Line(2), Over(Untouched(), 1, std::string(55, '-')));
    // 1,500,000K ends in column 54, inside the interior.
    EXPECT_EQ(Line(3).substr(44), "1,500,000K" + std::string("xx"));
    // The longest 32-bit value fills the pitch of the first two columns and
    // is cut at column 54 in the third, where the blank line below the list
    // ends.
    std::string damaged = Over(Untouched(), 1, " DAMAGED     ");
    damaged = Over(damaged, 15, "-2,147,483,648K");
    damaged = Over(damaged, 30, "-2,147,483,648K");
    damaged = Over(damaged, 45, "-2,147,483");
    EXPECT_EQ(Line(4), damaged);
    EXPECT_EQ(Line(5).substr(0, 14), " ??????      x");
    EXPECT_EQ(Line(6).substr(0, 24), " NEXT        x       4K ");
    EXPECT_EQ(Line(7), Over(Untouched(), 1, std::string(54, ' ')));
}

// Left, Right and Sort redraw without a clear. Each drawing must leave the
// window exactly as one drawing over a fresh window does: a field of an
// earlier drawing that was longer (a date from 2000 on, a value from
// 1,000,000K on) keeps none of its characters.
TEST_F(TableView, RedrawsWithoutAClearLeaveNothingOfTheEarlierDrawing) {
    const auto fill = [] {
        SetDate(0, {126, 31, 12});  // 2026: "(1) 12-31-126"
        SetDate(1, {99, 30, 11});   // 1999: "(2) 11-30-99"
        SetDate(2, {101, 1, 1});
        AddRecord("GROWN", 1500000, 12, 2000000);
        AddRecord("MARKS", SizeOverflow, 1234567, SizeNA);
        AddRecord("ALPHA", 5, SizeError, 1000000);
    };
    // The window after one drawing over a fresh window, line by line.
    const auto fresh = [&](int16_t offset, uint8_t method) {
        Open(25);
        fill();
        SetSortMethod(method);
        SortTable();
        DrawTable(offset);
        std::vector<std::string> lines;
        for (int line = 1; line <= Lines(); ++line) lines.push_back(Line(line));
        return lines;
    };
    const std::vector<std::string> wanted[] = {fresh(0, SortByName), fresh(1, SortByName), fresh(2, SortByName),
                                               fresh(0, SortBySize)};
    // Opening cleared the table; build it once more and draw the sequence.
    Open(25);
    fill();
    SetSortMethod(SortByName);
    SortTable();
    const struct {
        const char* what;
        int16_t offset;
        uint8_t sortBy;  // 0: no sort before this drawing
        int wanted;
    } steps[] = {
        {"first drawing", 0, 0, 0}, {"Right", 1, 0, 1}, {"Right", 2, 0, 2}, {"Left", 1, 0, 1},
        {"Left", 0, 0, 0},          {"Right", 1, 0, 1}, {"Sort by size", 0, SortBySize, 3},
    };
    for (const auto& step : steps) {
        if (step.sortBy != 0) {
            SetSortMethod(step.sortBy);
            SortTable();
        }
        DrawTable(step.offset);
        for (int line = 1; line <= Lines(); ++line)
            EXPECT_EQ(Line(line), wanted[step.wanted][static_cast<size_t>(line - 1)])
                << step.what << ", line " << line;
    }
    // The fixture shows the fault: the long texts are really there.
    EXPECT_EQ(wanted[0][0].substr(13, 13), "(1) 12-31-126");
    EXPECT_EQ(wanted[1][0].substr(13, 13), "(2) 11-30-99 ");
    EXPECT_EQ(wanted[3][4].substr(0, 24), " MARKS       xOVERFLOW  ");
}

// Down moves the list up by one line without a clear: a line that held a
// longer value of a damaged file (11 to 15 characters) and now holds a
// shorter one keeps nothing of it ("2,147,483,647KK" was the fault).
TEST_F(TableView, ScrollingOverLongDamagedValuesLeavesNoStrayCharacter) {
    const int32_t values[] = {INT32_MIN, INT32_MAX, -999999999, 999999999, -99999999, 99999999, -1234567, 5};
    const auto fill = [&] {
        DateAll();
        int n = 0;
        for (int32_t value : values) AddRecord(Name(++n).c_str(), value, value, value);
    };
    Open(25);
    fill();
    TopIndex = 2;
    DrawTable(0);
    std::vector<std::string> wanted;
    for (int line = 3; line < 3 + 8; ++line) wanted.push_back(Line(line));

    Open(25);
    fill();
    TopIndex = 1;
    DrawTable(0);
    TopIndex = 2;
    DrawTable(0);
    for (int line = 3; line < 3 + 8; ++line)
        EXPECT_EQ(Line(line), wanted[static_cast<size_t>(line - 3)]) << "line " << line;
    // The fixture shows the fault: every length from 15 down to 2.
    EXPECT_EQ(wanted[0].substr(14, 15), "2,147,483,647K ");
    EXPECT_EQ(wanted[5].substr(14, 15), "-1,234,567K    ");
}

TEST_F(TableView, CutValueOnTheLastRecordLineLeavesTheLineBelowAlone) {
    Open(25);
    DateAll();
    for (int n = 1; n <= 15; ++n) AddRecord(Name(n).c_str(), n, n, n == 13 ? INT32_MIN : n);
    DrawTable(0);
    EXPECT_EQ(Line(15).substr(44), "-2,147,483xx");
    EXPECT_EQ(Line(16), Untouched());
    EXPECT_EQ(Line(1).substr(0, 10), " Directory");
}

TEST_F(TableView, RecordLinesPerScreenHeight) {
    for (int rows : {25, 50}) {
        SCOPED_TRACE(rows);
        Open(rows);
        SetDate(0, {93, 29, 9});
        for (int n = 1; n <= 40; ++n) AddRecord(Name(n).c_str(), n);
        DrawTable(0);
        const int shown = rows - 12;  // 13 or 38
        for (int n = 1; n <= shown; ++n) {
            char expected[32];
            std::snprintf(expected, sizeof expected, " D%-11dx%8dK", n, n);
            EXPECT_EQ(Line(n + 2).substr(0, 23), expected) << n;
        }
        // More records follow, so the last interior line keeps what it had.
        EXPECT_EQ(Line(shown + 3), std::string(Width, 'x'));
        ConsoleStop();
    }
}

TEST_F(TableView, BlankLineWhenTheWindowFillsOneShortOfTheLast) {
    Open(25);
    SetDate(0, {93, 29, 9});
    for (int n = 1; n <= 14; ++n) AddRecord(Name(n).c_str(), n);
    DrawTable(0);
    EXPECT_EQ(Line(15).substr(0, 4), " D13");
    EXPECT_EQ(Line(16), std::string(54, ' ') + "xx");
}

TEST_F(TableView, MovingDownOneLineBlanksTheOldLastLine) {
    Open(25);
    SetDate(0, {93, 29, 9});
    for (int n = 1; n <= 20; ++n) AddRecord(Name(n).c_str(), n);
    TopIndex = 8;
    DrawTable(0);
    EXPECT_EQ(Line(15).substr(0, 4), " D20");
    TopIndex = 9;  // Down, without a clear
    DrawTable(0);
    EXPECT_EQ(Line(3).substr(0, 4), " D9 ");
    EXPECT_EQ(Line(14).substr(0, 4), " D20");
    EXPECT_EQ(Line(15), std::string(54, ' ') + "xx");
    EXPECT_EQ(Line(16), std::string(54, ' ') + "xx");  // from the first drawing
}

TEST_F(TableView, TopIndexBeyondTheLastRecordShowsNoRecords) {
    Open(25);
    SetDate(0, {93, 29, 9});
    AddRecord("ONE", 1);
    TopIndex = 5;
    DrawTable(0);
    EXPECT_EQ(Line(3), Over(Untouched(), 1, std::string(54, ' ')));
    EXPECT_EQ(Line(4), Untouched());
}

}  // namespace
