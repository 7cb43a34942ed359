// The printed report byte for byte: the heading and its history columns,
// the value fields, the paging on the printer and its absence in a file,
// and the report file's creation and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/memory_stream.h"
#include "support/run.h"
#include "support/table_fixture.h"
#include "table/dirtable.h"
#include "view/report.h"

using namespace quentar;
using quentar::testing::AddRecord;
using quentar::testing::MemoryStream;
using quentar::testing::ReadAll;
using quentar::testing::ScratchDir;

namespace {

const std::string Rule = std::string(78, '=');
const std::string Gap = "\n\r\n\n\n\n\n";

// A report file's text as the printer receives it: every line ends in a
// line feed and a carriage return.
std::string Printed(const std::string& text) {
    std::string printed;
    for (char ch : text) {
        printed += ch;
        if (ch == '\n') printed += '\r';
    }
    return printed;
}

std::string Report(bool printer) {
    MemoryStream stream(printer);
    PrintReport(stream);
    return stream.text;
}

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(quentar::testing::ClearTable());
        SetSortMethod(SortByName);
    }
    // Records D001, D002, ... each of 100 K in its one dated slot.
    static void AddNumberedRecords(int n) {
        for (int i = 1; i <= n; ++i) {
            char name[24];
            std::snprintf(name, sizeof name, "D%03d", i);
            AddRecord(name, {100});
        }
    }
    static std::string NumberedLine(int i) {
        char line[48];
        std::snprintf(line, sizeof line, "D%03d               100K\n", i);
        return line;
    }
};

TEST_F(ReportTest, EmptyTableFillsThePrinterPageAndNothingMoreInAFile) {
    const std::string heading = "Directory   \n" + Rule + "\n";
    EXPECT_EQ(Report(true), Printed(heading) + std::string(58, '\n'));
    EXPECT_EQ(Report(false), heading);
}

TEST_F(ReportTest, TenRecordsWithOneDate) {
    SetDate(0, {93, 29, 9});
    AddNumberedRecords(10);
    std::string body;
    for (int i = 1; i <= 10; ++i) body += NumberedLine(i);
    const std::string heading = "Directory      09-29-93\n" + Rule + "\n";
    EXPECT_EQ(NumberedLine(1).size(), 23u + 1u);
    EXPECT_EQ(Report(true), Printed(heading + body) + std::string(48, '\n'));
    EXPECT_EQ(Report(false), heading + body);
}

// The page gap stands before every record line whose count (heading and
// rule included) is a multiple of 60; the line feeds at the end bring the
// count up to the next multiple of 60.
TEST_F(ReportTest, PrinterPagesAtSixtyCountedLines) {
    struct Case {
        int records;
        std::vector<int> gapBefore;
        int trailingFeeds;
    };
    const Case cases[] = {
        {57, {}, 1},        {58, {58}, 0},           {59, {58}, 59},
        {117, {58}, 1},     {118, {58, 118}, 0},     {255, {58, 118, 178, 238}, 43},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        SetUp();
        SetDate(0, {93, 29, 9});
        AddNumberedRecords(c.records);
        const std::string heading = "Directory      09-29-93\n" + Rule + "\n";
        std::string paged = Printed(heading);
        std::string unpaged = heading;
        size_t nextGap = 0;
        for (int i = 1; i <= c.records; ++i) {
            if (nextGap < c.gapBefore.size() && c.gapBefore[nextGap] == i) {
                paged += Gap;
                ++nextGap;
            }
            paged += Printed(NumberedLine(i));
            unpaged += NumberedLine(i);
        }
        paged += std::string(static_cast<size_t>(c.trailingFeeds), '\n');
        EXPECT_EQ(Report(true), paged);
        EXPECT_EQ(Report(false), unpaged);
    }
}

TEST_F(ReportTest, ColumnsReachTheHighestDatedSlot) {
    struct Case {
        DateStamp dates[3];
        std::string heading;
    };
    const Case cases[] = {
        // An Update whose listing failed: newest date zero, the older one set.
        {{{}, {93, 29, 9}, {}}, "Directory      00-00-00   09-29-93"},
        {{{}, {}, {93, 1, 12}}, "Directory      00-00-00   00-00-00   12-01-93"},
        {{{124, 5, 1}, {123, 31, 12}, {99, 1, 1}}, "Directory      01-05-124   12-31-123   01-01-99"},
        {{{}, {}, {}}, "Directory   "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heading);
        SetUp();
        for (int k = 0; k < 3; ++k) SetDate(k, c.dates[k]);
        EXPECT_EQ(Report(false), c.heading + "\n" + Rule + "\n");
    }
}

TEST_F(ReportTest, ValueFieldsAndNames) {
    SetDate(1, {93, 29, 9});  // two columns, the newest undated
    AddRecord("ABCDEFGH.XYZ", {SizeNA, 0});
    AddRecord("A", {SizeNA, 1234567});
    AddRecord("ERR", {SizeError, SizeOverflow});
    AddRecord("BIG", {2147483647, -4});
    AddRecord("OLD", {5, 7, 99});  // the undated third slot is not printed
    EXPECT_EQ(Report(false),
              "Directory      00-00-00   09-29-93\n" + Rule + "\n" +
                  "ABCDEFGH.XYZ       N/A          0K\n"
                  "A                  N/A    1234567K\n"
                  "ERR              ERROR     TOOBIG \n"
                  "BIG         2147483647K        -4K\n"
                  "OLD                  5K         7K\n");
}

// A hand-made data file's names may hold any byte. A control code, which
// no printer or terminal should receive, prints as "?"; a byte from 0x80
// up is a code page 437 letter: the printer gets it as it is, a report
// file the same letter in UTF-8, and either way it fills one column.
TEST_F(ReportTest, NamesKeepTheirLettersAndLoseTheirControlCodes) {
    SetDate(0, {93, 29, 9});
    const struct {
        const char* name;
        const char* inFile;     // the name as the file holds it
        const char* toPrinter;  // the name's bytes as the printer gets them
        int columns;            // of the name, before the padding
    } cases[] = {
        {"\x1b[2J\x07x", "?[2J?x", "?[2J?x", 6},
        {"tab\there", "tab?here", "tab?here", 8},
        {"DEL\x7f", "DEL?", "DEL?", 4},
        {"caf\x82", "caf\xc3\xa9", "caf\x82", 4},
        {"\x9b\xb0\xdb\xe1", "\xc2\xa2\xe2\x96\x91\xe2\x96\x88\xc3\x9f", "\x9b\xb0\xdb\xe1", 4},
        {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80", "\xc3\x87\xc3\x87\xc3\x87\xc3\x87\xc3\x87\xc3\x87"
                                                          "\xc3\x87\xc3\x87\xc3\x87\xc3\x87\xc3\x87\xc3\x87",
         "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80", 12},
        {"~ !}", "~ !}", "~ !}", 4},
        {"ABCDEFGH.XYZ", "ABCDEFGH.XYZ", "ABCDEFGH.XYZ", 12},
    };
    const std::string heading = "Directory      09-29-93\n" + Rule + "\n";
    std::string inFile = heading, toPrinter = Printed(heading);
    for (const auto& c : cases) {
        AddRecord(c.name, {1});
        const std::string padding(static_cast<size_t>(12 - c.columns), ' ');
        inFile += c.inFile + padding + "         1K\n";
        toPrinter += c.toPrinter + padding + "         1K\n\r";
    }
    EXPECT_EQ(Report(false), inFile);
    EXPECT_EQ(Report(true).substr(0, toPrinter.size()), toPrinter);
}

TEST_F(ReportTest, RecordsPrintInTableOrderAndTheTableIsUnchanged) {
    SetDate(0, {93, 29, 9});
    AddRecord("ZED", {3});
    AddRecord("ALPHA", {1});
    // A byte behind the name's zero carries no meaning; it stays as loaded.
    RecordSlot(1)[NameBytes - 1] = 'q';
    const std::vector<uint8_t> before(DirTable, DirTable + TableBytes);
    const std::string text = Report(true);
    EXPECT_LT(text.find("ZED"), text.find("ALPHA"));
    EXPECT_EQ(std::vector<uint8_t>(DirTable, DirTable + TableBytes), before);
}

TEST_F(ReportTest, FileGetsTheUnpagedReportAndReplacesAnOldFile) {
    SetDate(0, {93, 29, 9});
    AddNumberedRecords(58);
    ScratchDir dir;
    const std::string path = dir / "Report Out.txt";
    quentar::testing::WriteAll(path, std::string(20000, 'x'));
    std::string error;
    OutputFile file = OpenOutputFile(path, DataFileName);
    ASSERT_TRUE(PrintReportToFile(file, error)) << error;
    EXPECT_EQ(ReadAll(path), Report(false));
    EXPECT_FALSE(quentar::testing::Exists(dir / "REPORT OUT.TXT"));
}

TEST_F(ReportTest, FileThatCannotBeWrittenGivesTheReason) {
    ScratchDir dir;
    mkdir((dir / "folder").c_str(), 0755);
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"", "No such file or directory"},
        {dir / "missing/report.txt", "No such file or directory"},
        {dir / "folder", "Is a directory"},
        {"/dev/full", "No space left on device"},  // opened fine, every write fails
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        OutputFile file = OpenOutputFile(c.path, DataFileName);
        EXPECT_FALSE(PrintReportToFile(file, error));
        EXPECT_EQ(error, c.reason);
    }
    EXPECT_FALSE(quentar::testing::Exists(dir / "missing"));
}

}  // namespace
