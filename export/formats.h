// The three forms the export writes the watched tables in: OpenMetrics
// text for a monitoring system's collector, CSV (RFC 4180) for
// spreadsheets and JSON for scripts. Each is one pure function from the
// tables to the text, so that every case can be checked without a file.
//
// Names are stored in code page 437: each byte is written as the UTF-8 of
// the glyph the console shows for it, so letters such as "é" stay letters
// and control bytes come out as their visible glyphs, never raw. Paths are
// the system's (UTF-8 as a rule): a control character is written as its
// visible Unicode picture, a byte that is no UTF-8 as U+FFFD.
#pragma once

#include <string>
#include <vector>

#include "export/watched.h"

namespace quentar {

enum class ExportFormat { OpenMetrics, Csv, Json };

// A record name as UTF-8 text.
std::string NameText(const std::string& stored);
// A path as UTF-8 text without control characters.
std::string PathText(const std::string& path);

// The date as YYYY-MM-DD (the stored fields as they are).
std::string DateText(DateStamp date);

// OpenMetrics text, ending in "# EOF". A series must be unique: a name that
// a table holds twice is written once, from its first record, and each one
// left out is added to `leftOut` as "PATH: NAME".
std::string FormatOpenMetrics(const std::vector<WatchedTable>& tables, std::vector<std::string>& leftOut);
// CSV: a header line, then one line per record and dated column.
std::string FormatCsv(const std::vector<WatchedTable>& tables);
// JSON: an array with one object per watched directory.
std::string FormatJson(const std::vector<WatchedTable>& tables);

}  // namespace quentar
