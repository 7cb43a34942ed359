/*
 * Turns the tables of the watched directories into one text, built whole in a string and returned,
 * with no state kept between calls. The three writers take the same path: DatedColumns picks the
 * history slots to show, MarkerText tells a size from a marker, NameText and PathText give UTF-8,
 * and the form's own escaper (LabelValue, CsvField or JsonString) runs last on that result. CSV
 * and JSON walk the tables once, while OpenMetrics first gathers its label values and then goes
 * over them once per metric family. It alone drops repeated names.
 */
#include "export/formats.h"

#include <cstdio>
#include <set>

#include "base/cp437.h"
#include "base/utf8.h"
#include "platform/system.h"

namespace quentar {
namespace {

constexpr char32_t Replacement = U'\uFFFD';
constexpr int64_t KiB = 1024;

// The marker a size slot holds, or null for a size.
const char* MarkerText(int32_t value) {
    // The null result doubles as the test for a real size, so callers must ask here before doing
    // arithmetic on a slot.
    switch (value) {
    case SizeNA: return "N/A";
    case SizeError: return "ERROR";
    case SizeOverflow: return "OVERFLOW";
    default: return nullptr;
    }
}

// The dated columns of a table, newest first.
std::vector<int> DatedColumns(const WatchedTable& table) {
    std::vector<int> columns;
    // Slot indexes are collected, not dates. With only slots 0 and 2 dated the result is {0, 2},
    // so a position in this list is not a slot number.
    for (int k = 0; k < HistorySlots; ++k)
        if (table.dates[k].Dated()) columns.push_back(k);
    return columns;
}

// --- OpenMetrics -----------------------------------------------------------

// A label value: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out.push_back(c);
    }
    return out;
}

void Family(std::string& out, const char* name, const char* help, const char* unit) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " gauge\n";
    if (unit) out += std::string("# UNIT ") + name + " " + unit + "\n";
}

// The state label's values, in the order they are written, and the
// marker each stands for (a size for the first).
struct State {
    const char* label;
    int32_t marker;
};
// The 0 for "size" is no stored value: FormatOpenMetrics maps every real size to 0 before
// comparing, so a size of 120 matches the first entry.
constexpr State States[] = {{"size", 0}, {"na", SizeNA}, {"error", SizeError}, {"overflow", SizeOverflow}};

// --- JSON and CSV ----------------------------------------------------------

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
        // control characters below; the unsigned copy prevents that.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else out.push_back(c);
    }
    return out + "\"";
}

// A field quoted where RFC 4180 asks for it, its quotes doubled.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
        // Each inner quote is written twice: a"b becomes "a""b" with the outer quotes.
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

std::string NameText(const std::string& stored) {
    std::string out;
    // The cast keeps bytes from 0x80 up as 128 to 255 instead of negative values.
    for (const char c : stored) AppendUtf8(out, Cp437ToUnicode(static_cast<uint8_t>(c)));
    return out;
}

std::string PathText(const std::string& path) {
    std::string out;
    for (size_t i = 0; i < path.size();) {
        char32_t ch = 0;
        const Utf8Decoded decoded = DecodeUtf8(path.data() + i, path.size() - i, ch);
        i += decoded.used;
        // The status is tested first, so a broken sequence gives the replacement whatever is in
        // ch. A tab (9) becomes U+2409; 0x7F lies outside that run and has its own picture, and
        // the range 0x80 to 0x9F is replaced.
        if (decoded.status != Utf8Status::Whole) ch = Replacement;
        else if (ch < 0x20) ch = U'\u2400' + ch;  // the control pictures
        else if (ch == 0x7F) ch = U'\u2421';
        else if (ch >= 0x80 && ch < 0xA0) ch = Replacement;
        AppendUtf8(out, ch);
    }
    return out;
}

std::string DateText(DateStamp date) {
    char text[24];
    // Years are stored counted from 1900: year 124, month 3, day 5 gives 2024-03-05.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year + 1900, date.month, date.day);
    return text;
}

std::string FormatOpenMetrics(const std::vector<WatchedTable>& tables, std::vector<std::string>& leftOut) {
    // The records of each table that give series: the first of each name.
    struct Source {
        // This pointer and those in records point into the caller's tables, which must stay
        // unchanged until the text is built.
        const WatchedTable* table;
        std::string path;  // as a label value
        std::vector<std::pair<std::string, const WatchedRecord*>> records;  // label value, record
        std::vector<int> columns;
    };
    std::vector<Source> sources;
    for (const WatchedTable& table : tables) {
        Source source{&table, LabelValue(PathText(table.path)), {}, DatedColumns(table)};
        std::set<std::string> seen;
        for (const WatchedRecord& record : table.records) {
            // Names are compared as stored bytes, and the set is new for each table, so one name
            // may appear under several paths, where the path label tells the series apart.
            if (!seen.insert(record.name).second) {
                leftOut.push_back(PathText(table.path) + ": " + NameText(record.name));
                continue;
            }
            source.records.emplace_back(LabelValue(NameText(record.name)), &record);
        }
        sources.push_back(std::move(source));
    }
    auto labels = [](const Source& s, const std::string& name) {
        // The closing brace is left to the caller, so that the state family can add its own label
        // first.
        return "{path=\"" + s.path + "\",name=\"" + name + "\"";
    };

    std::string out;
    Family(out, "quentar_directory_size_bytes",
           "Newest measured size of a subdirectory's tree, in bytes (counted in whole KiB).", "bytes");
    // The samples of a family must stand together under its header, hence one pass over all
    // sources for each family.
    for (const Source& s : sources) {
        if (s.columns.empty()) continue;
        for (const auto& [name, record] : s.records) {
            const int32_t value = record->sizes[s.columns[0]];
            // KiB is 64 bits wide, so the product is too: 3000000 KiB gives 3072000000 bytes, more
            // than an int32_t holds.
            if (!MarkerText(value))
                out += "quentar_directory_size_bytes" + labels(s, name) + "} " + std::to_string(value * KiB) + "\n";
        }
    }
    Family(out, "quentar_directory_state",
           "What a subdirectory's newest measurement holds: 1 for its state (size, na, error or overflow), 0 for the others.",
           nullptr);
    for (const Source& s : sources) {
        for (const auto& [name, record] : s.records) {
            // A table without any dated column still gets state series, with "na" at 1, though it
            // has no size series.
            const int32_t value = s.columns.empty() ? SizeNA : record->sizes[s.columns[0]];
            const int32_t holds = MarkerText(value) ? value : 0;
            for (const State& state : States)
                out += "quentar_directory_state" + labels(s, name) + ",state=\"" + state.label + "\"} " +
                       (state.marker == holds ? "1" : "0") + "\n";
        }
    }
    Family(out, "quentar_directory_change_bytes",
           "Change of a subdirectory's size from the measurement before to the newest, in bytes.", "bytes");
    for (const Source& s : sources) {
        if (s.columns.size() < 2) continue;
        for (const auto& [name, record] : s.records) {
            const int32_t newest = record->sizes[s.columns[0]], before = record->sizes[s.columns[1]];
            // Both ends must be sizes, or no sample is written. The cast widens before
            // subtracting; going from 150 to 100 KiB gives -51200.
            if (!MarkerText(newest) && !MarkerText(before))
                out += "quentar_directory_change_bytes" + labels(s, name) + "} " +
                       std::to_string((static_cast<int64_t>(newest) - before) * KiB) + "\n";
        }
    }
    Family(out, "quentar_measurement_timestamp_seconds",
           "Local midnight of the date of a measurement (column 0 the newest), in seconds since 1970.", "seconds");
    for (const Source& s : sources) {
        // The column label is the position among the dated slots, so with slots 0 and 2 dated the
        // labels are 0 and 1. A date LocalMidnight refuses gives no sample, but keeps its number.
        for (size_t c = 0; c < s.columns.size(); ++c) {
            const DateStamp date = s.table->dates[s.columns[c]];
            int64_t seconds = 0;
            if (LocalMidnight(date.year + 1900, date.month, date.day, seconds))
                out += "quentar_measurement_timestamp_seconds{path=\"" + s.path + "\",column=\"" +
                       std::to_string(c) + "\"} " + std::to_string(seconds) + "\n";
        }
    }
    out += "# EOF\n";
    return out;
}

std::string FormatCsv(const std::vector<WatchedTable>& tables) {
    // Lines end in CR LF, as RFC 4180 has them.
    std::string out = "path,name,date,size_kib,marker\r\n";
    for (const WatchedTable& table : tables) {
        const std::string path = CsvField(PathText(table.path));
        const std::vector<int> columns = DatedColumns(table);
        for (const WatchedRecord& record : table.records) {
            const std::string name = CsvField(NameText(record.name));
            // A table with no dated column adds no lines at all, whatever records it holds.
            for (const int k : columns) {
                const int32_t value = record.sizes[k];
                const char* marker = MarkerText(value);
                // One of the last two fields is always empty: a size of 120 ends the line in
                // "120,", a missing one in ",N/A".
                out += path + "," + name + "," + DateText(table.dates[k]) + "," +
                       (marker ? std::string() : std::to_string(value)) + "," + (marker ? marker : "") + "\r\n";
            }
        }
    }
    return out;
}

std::string FormatJson(const std::vector<WatchedTable>& tables) {
    std::string out = "[";
    // The separator is written before each item and gains its comma after the first, so none
    // trails the last.
    const char* tableSep = "\n";
    for (const WatchedTable& table : tables) {
        const std::vector<int> columns = DatedColumns(table);
        out += tableSep;
        tableSep = ",\n";
        out += "  {\n    \"path\": " + JsonString(PathText(table.path)) + ",\n    \"dates\": [";
        for (size_t c = 0; c < columns.size(); ++c)
            out += (c ? ", " : "") + JsonString(DateText(table.dates[columns[c]]));
        out += "],\n    \"records\": [";
        const char* recordSep = "\n";
        for (const WatchedRecord& record : table.records) {
            out += recordSep;
            recordSep = ",\n";
            out += "      {\"name\": " + JsonString(NameText(record.name)) + ", \"sizes\": [";
            // The same column list drives "dates" and "sizes", so entry c of one belongs to entry
            // c of the other. Markers stand among the numbers as strings.
            for (size_t c = 0; c < columns.size(); ++c) {
                const int32_t value = record.sizes[columns[c]];
                const char* marker = MarkerText(value);
                out += (c ? ", " : "") + (marker ? JsonString(marker) : std::to_string(value));
            }
            out += "]}";
        }
        // With no records the bracket closes on the same line, giving "records": [].
        out += table.records.empty() ? "]\n  }" : "\n    ]\n  }";
    }
    out += tables.empty() ? "]\n" : "\n]\n";
    return out;
}

}  // namespace quentar
