// The printed report: a dated heading, a rule and one line per directory,
// paged at 60 counted lines on the printer, unpaged in a file.
#pragma once

#include <string>

#include "platform/outputfile.h"

namespace quentar {

// Where a report goes. The printer stream is told apart from a file by its
// own kind, never by a separate flag.
class ReportStream {
public:
    virtual ~ReportStream() = default;
    virtual bool IsPrinter() const = 0;
    virtual void Write(const char* data, size_t length) = 0;
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Write the whole table to the stream. Lines end in "\n\r" on the printer,
// in "\n" in a file.
void PrintReport(ReportStream& stream);

// Print the report as one job on the system's default print queue.
// False with the system's reason in `error` when it could not be printed.
bool PrintReportToPrinter(std::string& error);

// Write the report to a file opened by OpenOutputFile (platform/outputfile.h)
// and close it. False with the reason in `error`, also the opener's reason
// when the file could not be opened.
bool PrintReportToFile(OutputFile& file, std::string& error);

}  // namespace quentar
