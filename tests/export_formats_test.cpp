// The three forms of the export, case by case: no, one and 255 records,
// every marker in the newest column, names with quotes, backslashes,
// commas, code page 437 letters and control bytes, dates across a year's
// end. Every OpenMetrics text is also put to promtool, when it is there.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "export/formats.h"
#include "support/run.h"

using namespace quentar;

namespace {

// Runs one shared list of hand-written tables through the OpenMetrics, CSV and JSON formatters and
// compares the texts with expected lines, rows or whole strings. The small builders make the
// tables, and the splitters take the output apart again, so that a failure names the case and the
// line. The fixture pins the time zone before each test, because the expected timestamps are
// midnights in local time. Separate tests cover a table of 255 records, a name held twice, another
// time zone and the external checker. A date is written as years since 1900, day, month: {126, 31,
// 12} is 2026-12-31.
constexpr DateStamp Dec31{126, 31, 12}, Jan01{127, 1, 1}, Jan02{127, 2, 1}, Undated{};

// Dates go in from column 0, the newest, onwards. Columns past the end of the list keep the
// table's own defaults, so a case with one date expects one dated column in the output.
WatchedTable Table(const std::string& path, std::vector<DateStamp> dates, std::vector<WatchedRecord> records) {
    WatchedTable t;
    t.path = path;
    for (size_t k = 0; k < dates.size(); ++k) t.dates[k] = dates[k];
    t.records = std::move(records);
    return t;
}

// s0 is the newest column. Columns not given hold the N/A marker, not 0, so a record with a single
// size has nothing to compute a change from.
WatchedRecord Rec(const std::string& name, int32_t s0, int32_t s1 = SizeNA, int32_t s2 = SizeNA) {
    return WatchedRecord{name, {s0, s1, s2}};
}

// Names run from D0 to D(n-1), all distinct, so no series is left out as a duplicate. The sizes
// follow from the index: record 254 holds 254 in the newest column, 127 in the next and N/A in the
// third.
std::vector<WatchedRecord> Many(int n) {
    std::vector<WatchedRecord> records;
    for (int i = 0; i < n; ++i) {
        std::string name = std::to_string(i);
        name.insert(name.begin(), 'D');
        records.push_back(Rec(name, i, i / 2));
    }
    return records;
}

// The terminator is dropped from each line, and a text that ends in one yields no empty last line:
// "a\nb\n" gives "a" and "b". An empty text gives no lines.
std::vector<std::string> Lines(const std::string& text, const std::string& end = "\n") {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t next = text.find(end, at);
        if (next == std::string::npos) {
            lines.push_back(text.substr(at));  // unterminated: shows as a failure below
            break;
        }
        lines.push_back(text.substr(at, next - at));
        at = next + end.size();
    }
    return lines;
}

// Compares whole lines, so a metric with the right labels but another value does not count as
// found.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

// One CSV line of RFC 4180 split into its fields.
std::vector<std::string> CsvFields(const std::string& line) {
    // Starts with one empty field, so that characters have somewhere to go before the first comma
    // and n commas give n + 1 fields.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // A doubled quote inside a quoted field stands for one quote, and the extra step skips its
        // second half. This has to be tested before the plain quote below, which would otherwise
        // close the field: "say ""hi""" in its outer quotes comes out as say "hi".
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') fields.back() += '"', ++i;
        else if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) fields.emplace_back();
        else fields.back() += c;
    }
    return fields;
}

// One input with what each format must make of it. The OpenMetrics text is checked by samples that
// must or must not occur, the CSV by all its rows in order, the JSON character by character.
struct Case {
    const char* what;
    // Order matters: the CSV rows and the JSON objects are expected in the order of the tables,
    // then of their records, then of the columns.
    std::vector<WatchedTable> tables;
    std::vector<std::string> metrics;       // lines the OpenMetrics text holds
    // Matched as a prefix, so a start ending in "{" rules out a whole metric, while one with its
    // full labels rules out a single series.
    std::vector<std::string> absent;        // series (line starts) it must not hold
    std::vector<std::vector<std::string>> csv;  // CSV rows (fields) after the header
    std::string json;                       // the JSON text, whole
};

// Names as stored: quotes, a backslash, a comma, e acute (0x82), u umlaut
// (0x81), a smiley (0x01), a line feed (0x0A), escape (0x1B) and the house
// (0x7F).
const std::string Quoted = "say \"hi\"", Slashed = "a\\b", Comma = "x,y", Letters = "caf\x82 \x81", Controls = "\x01\n\x1b\x7f";

// Stored sizes are KiB and the metrics are bytes: 12 becomes 12288. The change is the newest
// column minus the one before, (12 - 8) * 1024 = 4096, and is absent when either holds a marker.
// State follows the newest column alone, and a record without any dated column counts as "na". In
// CSV a marker leaves the size empty and fills the last field.
std::vector<Case> Cases() {
    // Paths and names are decoded differently. A path is taken as UTF-8, so byte 0x01 is shown as
    // U+2401 and the broken byte 0xFF as U+FFFD, while 0xC3 0xA9 stays an e acute. A name is code
    // page 437, where the same 0x01 is the smiley U+263A. Escaping of quotes and backslashes then
    // differs by format.
    return {
        {"no records, one date", {Table("/srv/empty", {Jan01}, {})},
         {"quentar_measurement_timestamp_seconds{path=\"/srv/empty\",column=\"0\"} 1798761600"},
         {"quentar_directory_size_bytes{", "quentar_directory_state{"},
         {},
         "[\n  {\n    \"path\": \"/srv/empty\",\n    \"dates\": [\"2027-01-01\"],\n    \"records\": []\n  }\n]\n"},
        {"no table at all", {}, {}, {"quentar_"}, {}, "[]\n"},
        {"one record across the year's end", {Table("/srv/data", {Jan01, Dec31}, {Rec("photos", 12, 8)})},
         {"quentar_directory_size_bytes{path=\"/srv/data\",name=\"photos\"} 12288",
          "quentar_directory_state{path=\"/srv/data\",name=\"photos\",state=\"size\"} 1",
          "quentar_directory_state{path=\"/srv/data\",name=\"photos\",state=\"error\"} 0",
          "quentar_directory_change_bytes{path=\"/srv/data\",name=\"photos\"} 4096",
          "quentar_measurement_timestamp_seconds{path=\"/srv/data\",column=\"0\"} 1798761600",
          "quentar_measurement_timestamp_seconds{path=\"/srv/data\",column=\"1\"} 1798675200"},
         {},
         {{"/srv/data", "photos", "2027-01-01", "12", ""}, {"/srv/data", "photos", "2026-12-31", "8", ""}},
         "[\n  {\n    \"path\": \"/srv/data\",\n    \"dates\": [\"2027-01-01\", \"2026-12-31\"],\n    \"records\": [\n"
         "      {\"name\": \"photos\", \"sizes\": [12, 8]}\n    ]\n  }\n]\n"},
        {"every marker, newest and before",
         {Table("/m", {Jan02, Jan01, Dec31},
                {Rec("na", SizeNA, 5, 1), Rec("err", SizeError, 5, 2), Rec("big", SizeOverflow, 5, 3),
                 Rec("new", 7, SizeNA, SizeNA), Rec("shrank", 1, 3, SizeError), Rec("neg", -4, 0, 0)})},
         {"quentar_directory_state{path=\"/m\",name=\"na\",state=\"na\"} 1",
          "quentar_directory_state{path=\"/m\",name=\"na\",state=\"size\"} 0",
          "quentar_directory_state{path=\"/m\",name=\"err\",state=\"error\"} 1",
          "quentar_directory_state{path=\"/m\",name=\"big\",state=\"overflow\"} 1",
          "quentar_directory_state{path=\"/m\",name=\"big\",state=\"error\"} 0",
          "quentar_directory_size_bytes{path=\"/m\",name=\"new\"} 7168",
          "quentar_directory_change_bytes{path=\"/m\",name=\"shrank\"} -2048",
          "quentar_directory_size_bytes{path=\"/m\",name=\"neg\"} -4096",
          "quentar_measurement_timestamp_seconds{path=\"/m\",column=\"2\"} 1798675200"},
         {"quentar_directory_size_bytes{path=\"/m\",name=\"na\"}", "quentar_directory_size_bytes{path=\"/m\",name=\"err\"}",
          "quentar_directory_size_bytes{path=\"/m\",name=\"big\"}", "quentar_directory_change_bytes{path=\"/m\",name=\"new\"}",
          "quentar_directory_change_bytes{path=\"/m\",name=\"big\"}"},
         {{"/m", "na", "2027-01-02", "", "N/A"}, {"/m", "na", "2027-01-01", "5", ""}, {"/m", "na", "2026-12-31", "1", ""},
          {"/m", "err", "2027-01-02", "", "ERROR"}, {"/m", "err", "2027-01-01", "5", ""}, {"/m", "err", "2026-12-31", "2", ""},
          {"/m", "big", "2027-01-02", "", "OVERFLOW"}, {"/m", "big", "2027-01-01", "5", ""}, {"/m", "big", "2026-12-31", "3", ""},
          {"/m", "new", "2027-01-02", "7", ""}, {"/m", "new", "2027-01-01", "", "N/A"}, {"/m", "new", "2026-12-31", "", "N/A"},
          {"/m", "shrank", "2027-01-02", "1", ""}, {"/m", "shrank", "2027-01-01", "3", ""}, {"/m", "shrank", "2026-12-31", "", "ERROR"},
          {"/m", "neg", "2027-01-02", "-4", ""}, {"/m", "neg", "2027-01-01", "0", ""}, {"/m", "neg", "2026-12-31", "0", ""}},
         "[\n  {\n    \"path\": \"/m\",\n    \"dates\": [\"2027-01-02\", \"2027-01-01\", \"2026-12-31\"],\n    \"records\": [\n"
         "      {\"name\": \"na\", \"sizes\": [\"N/A\", 5, 1]},\n      {\"name\": \"err\", \"sizes\": [\"ERROR\", 5, 2]},\n"
         "      {\"name\": \"big\", \"sizes\": [\"OVERFLOW\", 5, 3]},\n      {\"name\": \"new\", \"sizes\": [7, \"N/A\", \"N/A\"]},\n"
         "      {\"name\": \"shrank\", \"sizes\": [1, 3, \"ERROR\"]},\n      {\"name\": \"neg\", \"sizes\": [-4, 0, 0]}\n    ]\n  }\n]\n"},
        {"records but no dated column", {Table("/u", {Undated}, {Rec("old", 9, 9, 9)})},
         {"quentar_directory_state{path=\"/u\",name=\"old\",state=\"na\"} 1"},
         {"quentar_directory_size_bytes{", "quentar_measurement_timestamp_seconds{"},
         {},
         "[\n  {\n    \"path\": \"/u\",\n    \"dates\": [],\n    \"records\": [\n      {\"name\": \"old\", \"sizes\": []}\n    ]\n  }\n]\n"},
        {"names that need escaping, and paths with controls and broken UTF-8",
         {Table("/srv/\"q\"\\,\x01\xff\xc3\xa9", {Jan01},
                {Rec(Quoted, 1), Rec(Slashed, 2), Rec(Comma, 3), Rec(Letters, 4), Rec(Controls, 5)})},
         {"quentar_directory_size_bytes{path=\"/srv/\\\"q\\\"\\\\,\u2401\ufffd\u00e9\",name=\"say \\\"hi\\\"\"} 1024",
          "quentar_directory_size_bytes{path=\"/srv/\\\"q\\\"\\\\,\u2401\ufffd\u00e9\",name=\"a\\\\b\"} 2048",
          "quentar_directory_size_bytes{path=\"/srv/\\\"q\\\"\\\\,\u2401\ufffd\u00e9\",name=\"x,y\"} 3072",
          "quentar_directory_size_bytes{path=\"/srv/\\\"q\\\"\\\\,\u2401\ufffd\u00e9\",name=\"caf\u00e9 \u00fc\"} 4096",
          "quentar_directory_size_bytes{path=\"/srv/\\\"q\\\"\\\\,\u2401\ufffd\u00e9\",name=\"\u263a\u25d9\u2190\u2302\"} 5120"},
         {},
         {{"/srv/\"q\"\\,\u2401\ufffd\u00e9", Quoted, "2027-01-01", "1", ""},
          {"/srv/\"q\"\\,\u2401\ufffd\u00e9", Slashed, "2027-01-01", "2", ""},
          {"/srv/\"q\"\\,\u2401\ufffd\u00e9", Comma, "2027-01-01", "3", ""},
          {"/srv/\"q\"\\,\u2401\ufffd\u00e9", "caf\u00e9 \u00fc", "2027-01-01", "4", ""},
          {"/srv/\"q\"\\,\u2401\ufffd\u00e9", "\u263a\u25d9\u2190\u2302", "2027-01-01", "5", ""}},
         "[\n  {\n    \"path\": \"/srv/\\\"q\\\"\\\\,\u2401\ufffd\u00e9\",\n    \"dates\": [\"2027-01-01\"],\n    \"records\": [\n"
         "      {\"name\": \"say \\\"hi\\\"\", \"sizes\": [1]},\n      {\"name\": \"a\\\\b\", \"sizes\": [2]},\n"
         "      {\"name\": \"x,y\", \"sizes\": [3]},\n      {\"name\": \"caf\u00e9 \u00fc\", \"sizes\": [4]},\n"
         "      {\"name\": \"\u263a\u25d9\u2190\u2302\", \"sizes\": [5]}\n    ]\n  }\n]\n"},
        {"two watched directories", {Table("/a", {Jan01}, {Rec("x", 1)}), Table("/b", {Jan01}, {Rec("x", 2)})},
         {"quentar_directory_size_bytes{path=\"/a\",name=\"x\"} 1024", "quentar_directory_size_bytes{path=\"/b\",name=\"x\"} 2048"},
         {},
         {{"/a", "x", "2027-01-01", "1", ""}, {"/b", "x", "2027-01-01", "2", ""}},
         "[\n  {\n    \"path\": \"/a\",\n    \"dates\": [\"2027-01-01\"],\n    \"records\": [\n      {\"name\": \"x\", \"sizes\": [1]}\n    ]\n  },\n"
         "  {\n    \"path\": \"/b\",\n    \"dates\": [\"2027-01-01\"],\n    \"records\": [\n      {\"name\": \"x\", \"sizes\": [2]}\n    ]\n  }\n]\n"},
    };
}

// Saves the process-wide TZ variable, sets UTC for the test and puts the old state back
// afterwards, so that neither the machine's zone nor an earlier test shifts the expected
// timestamps.
class ExportFormats : public ::testing::Test {
protected:
    // Midnights in UTC: 2027-01-01 is 1798761600.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied into a string, since the pointer from getenv may no longer be valid
        // once setenv has changed the variable.
        if (tz) savedTz_ = tz, hadTz_ = true;
        setenv("TZ", "UTC0", 1);
        // Makes the C library take up the new TZ; not every local time function is bound to reread
        // the variable by itself.
        tzset();
    }
    void TearDown() override {
        // An unset TZ and an empty one mean different zones, so the variable is removed again when
        // there was none, instead of being set to "".
        if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string savedTz_;
    bool hadTz_ = false;
};

// No byte below 0x20 but the line ends, none 0x7F.
void ExpectNoRawControls(const std::string& text, const char* what, bool crlf) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, the bytes of UTF-8 letters are negative and would compare as less
        // than 0x20; the cast keeps them at 0x80 and above.
        const auto c = static_cast<unsigned char>(text[i]);
        // A line feed passes in either mode. A carriage return passes only in CRLF mode and
        // directly before a line feed, so a stray one is reported.
        const bool lineEnd = c == '\n' || (crlf && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        EXPECT_TRUE((c >= 0x20 && c != 0x7F) || lineEnd) << what << ": raw byte " << int(c) << " at " << i;
    }
}

TEST_F(ExportFormats, OpenMetricsHoldsEachSeriesOnceAndEndsInEof) {
    for (const Case& c : Cases()) {
        std::vector<std::string> leftOut;
        const std::string text = FormatOpenMetrics(c.tables, leftOut);
        EXPECT_TRUE(leftOut.empty()) << c.what;
        // Guards the next line: with fewer than six characters the subtraction would wrap around
        // and substr would throw.
        ASSERT_GE(text.size(), 6u);
        EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n") << c.what;
        const std::vector<std::string> lines = Lines(text);
        for (const std::string& line : c.metrics) EXPECT_TRUE(HasLine(lines, line)) << c.what << ": no line\n" << line << "\nin\n" << text;
        std::set<std::string> series;
        for (const std::string& line : lines) {
            // rfind with position 0 can match only at the start of the line, so the result is 0
            // for a line with this prefix and npos otherwise.
            for (const std::string& start : c.absent) EXPECT_NE(line.rfind(start, 0), 0u) << c.what << ": " << line;
            if (line.empty() || line[0] == '#') continue;
            // Cuts the value off at the last space, not the first, because label values may hold
            // spaces themselves. What remains is the series' identity, so the same labels with
            // another value also count as a repeat.
            EXPECT_TRUE(series.insert(line.substr(0, line.rfind(' '))).second) << c.what << ": twice: " << line;
        }
        ExpectNoRawControls(text, c.what, false);
    }
}

TEST_F(ExportFormats, CsvHasOneRowPerRecordAndDatedColumn) {
    for (const Case& c : Cases()) {
        const std::string text = FormatCsv(c.tables);
        ASSERT_EQ(text.substr(text.size() - 2), "\r\n") << c.what;
        // Splitting at CRLF only means that a bare line feed would stay inside its row and show up
        // in the comparison.
        std::vector<std::string> lines = Lines(text, "\r\n");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "path,name,date,size_kib,marker") << c.what;
        lines.erase(lines.begin());
        // Has to stop the test on a mismatch, since the loop below indexes the expected rows by
        // the actual row number. Cases without records or dated columns expect the header alone.
        ASSERT_EQ(lines.size(), c.csv.size()) << c.what << "\n" << text;
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(CsvFields(lines[i]), c.csv[i]) << c.what << ": " << lines[i];
        ExpectNoRawControls(text, c.what, true);
    }
}

TEST_F(ExportFormats, JsonHoldsOneObjectPerDirectory) {
    for (const Case& c : Cases()) {
        const std::string text = FormatJson(c.tables);
        // Compares the whole text, so indentation, commas and the order of keys are fixed too; a
        // change of layout means changing the expected strings in the cases.
        EXPECT_EQ(text, c.json) << c.what;
        ExpectNoRawControls(text, c.what, false);
    }
}

TEST_F(ExportFormats, FullTablesOf255Records) {
    const std::vector<WatchedTable> tables{Table("/full", {Jan01, Dec31}, Many(255))};
    std::vector<std::string> leftOut;
    const std::vector<std::string> metrics = Lines(FormatOpenMetrics(tables, leftOut));
    int sizes = 0, states = 0, changes = 0;
    for (const std::string& line : metrics) {
        // The comparison yields 0 or 1, which is added to the count.
        sizes += line.rfind("quentar_directory_size_bytes{", 0) == 0;
        states += line.rfind("quentar_directory_state{", 0) == 0;
        changes += line.rfind("quentar_directory_change_bytes{", 0) == 0;
    }
    EXPECT_EQ(sizes, 255);
    // Each record has one series for each of the states size, na, error and overflow, 1020 in all,
    // with the inactive ones written as 0.
    EXPECT_EQ(states, 4 * 255);
    EXPECT_EQ(changes, 255);
    // (254 - 127) * 1024 = 130048.
    EXPECT_TRUE(HasLine(metrics, "quentar_directory_change_bytes{path=\"/full\",name=\"D254\"} 130048"));
    // The header and two dated columns for each record: 1 + 510 lines.
    EXPECT_EQ(Lines(FormatCsv(tables), "\r\n").size(), 1u + 2 * 255);
    const std::string json = FormatJson(tables);
    size_t records = 0;
    // Only record objects open with the name key right after the brace; a directory's object
    // begins with a line break and its path.
    for (size_t at = json.find("{\"name\""); at != std::string::npos; at = json.find("{\"name\"", at + 1)) ++records;
    EXPECT_EQ(records, 255u);
    // The last record is followed by the closing bracket without a comma, and the undated third
    // column does not appear among its sizes.
    EXPECT_NE(json.find("{\"name\": \"D254\", \"sizes\": [254, 127]}\n    ]"), std::string::npos);
}

// The first record of a name keeps the series, and the later one is reported in leftOut as path
// and name, so that a caller can tell what is missing from the metrics.
TEST_F(ExportFormats, ANameHeldTwiceGivesItsSeriesOnce) {
    const std::vector<WatchedTable> tables{Table("/d", {Jan01}, {Rec("twin", 1), Rec("twin", 2), Rec("other", 3)})};
    std::vector<std::string> leftOut;
    const std::vector<std::string> lines = Lines(FormatOpenMetrics(tables, leftOut));
    EXPECT_EQ(leftOut, std::vector<std::string>{"/d: twin"});
    EXPECT_TRUE(HasLine(lines, "quentar_directory_size_bytes{path=\"/d\",name=\"twin\"} 1024"));
    EXPECT_FALSE(HasLine(lines, "quentar_directory_size_bytes{path=\"/d\",name=\"twin\"} 2048"));
    // CSV and JSON keep both: they have no series to clash.
    EXPECT_EQ(Lines(FormatCsv(tables), "\r\n").size(), 4u);
}

TEST_F(ExportFormats, TimestampsAreLocalMidnights) {
    // Central European winter time is an hour ahead of UTC.
    setenv("TZ", "CET-1", 1);
    // Replaces the UTC setting made by SetUp for this test; TearDown restores the zone from before
    // both.
    tzset();
    std::vector<std::string> leftOut;
    const std::vector<std::string> lines =
        Lines(FormatOpenMetrics({Table("/t", {Jan01, Dec31}, {})}, leftOut));
    // Midnight comes an hour earlier than in UTC: 1798761600 - 3600 = 1798758000.
    EXPECT_TRUE(HasLine(lines, "quentar_measurement_timestamp_seconds{path=\"/t\",column=\"0\"} 1798758000"));
    EXPECT_TRUE(HasLine(lines, "quentar_measurement_timestamp_seconds{path=\"/t\",column=\"1\"} 1798671600"));
}

TEST_F(ExportFormats, PromtoolAcceptsEveryOpenMetricsCase) {
    // The shell's "command -v" fails when the program is not on the path, and the test is then
    // skipped, not failed.
    if (quentar::testing::Run("/bin/sh", {"-c", "command -v promtool"}, "/").status != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus): the texts are not checked with it";
    std::vector<Case> cases = Cases();
    // Only the description and the tables are used here, so the expectations stay empty.
    cases.push_back({"255 records", {Table("/full", {Jan01, Dec31}, Many(255))}, {}, {}, {}, ""});
    for (const Case& c : cases) {
        std::vector<std::string> leftOut;
        quentar::testing::ScratchDir dir;
        quentar::testing::WriteAll(dir / "metrics.prom", FormatOpenMetrics(c.tables, leftOut));
        // The shell runs in the scratch directory, which is why the redirection can name the file
        // without a path.
        const quentar::testing::RunResult check =
            quentar::testing::Run("/bin/sh", {"-c", "promtool check metrics < metrics.prom"}, dir.Path());
        EXPECT_EQ(check.status, 0) << c.what << ": " << check.out << check.err;
        // Silence is required besides status 0, so a mere remark from promtool fails the case as
        // well.
        EXPECT_EQ(check.out + check.err, "") << c.what;
    }
}

}  // namespace
