// The printed report. PrintReport only formats; the two streams below carry
// the text to the print queue (one job per report) and to a file.
#include "view/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/cp437.h"
#include "base/utf8.h"
#include "platform/printer.h"
#include "platform/system.h"
#include "table/dirtable.h"

namespace quentar {

namespace {

constexpr int PageLines = 60;
constexpr size_t NameColumns = 12;
// The printer gets the line printer's line end; a file is a Linux text
// file, whose lines end in a line feed alone.
constexpr const char* PrinterLineEnd = "\n\r";
constexpr const char* FileLineEnd = "\n";
constexpr const char* PageGap = "\n\r\n\n\n\n\n";
constexpr const char* JobTitle = "quentar report";

// Number of history columns: up to the newest-to-oldest index of the
// highest dated slot, so undated slots below it still print.
int HistoryColumns() {
    for (int slot = HistorySlots - 1; slot >= 0; --slot)
        if (GetDate(slot).Dated()) return slot + 1;
    return 0;
}

void PrintSize(ReportStream& stream, int32_t value) {
    switch (value) {
    case SizeOverflow: stream.Printf("    TOOBIG "); break;
    case SizeError: stream.Printf("     ERROR "); break;
    case SizeNA: stream.Printf("       N/A "); break;
    default: stream.Printf("%10ldK", static_cast<long>(value)); break;
    }
}

// A record's name in its 12 columns. The names the program writes are
// printable ASCII; a hand-made data file may hold any byte. A control
// byte must not reach a printer or terminal as a control code and stands
// as '?'; a byte from 0x80 up is a code page 437 letter, which the printer
// takes as it is and a Linux text file holds as the same letter in UTF-8,
// the glyph that the console shows.
std::string ReportName(const char* name, bool printer) {
    std::string text;
    size_t columns = 0;
    for (const char* p = name; *p; ++p, ++columns) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte == 0x7F)
            text += '?';
        else if (byte < 0x80 || printer)
            text += *p;
        else
            AppendUtf8(text, Cp437ToUnicode(byte));
    }
    if (columns < NameColumns) text.append(NameColumns - columns, ' ');
    return text;
}

// The whole report, collected before it goes anywhere: the printer gets it
// as one job, so a failing spooler never leaves half a report queued, and a
// file in one write, so that a FIFO's reader is waited for in one place,
// under one bound.
class CollectedReport : public ReportStream {
public:
    explicit CollectedReport(bool printer) : printer_(printer) { PrintReport(*this); }
    bool IsPrinter() const override { return printer_; }
    void Write(const char* data, size_t length) override { text_.append(data, length); }
    const std::string& Text() const { return text_; }

private:
    bool printer_;
    std::string text_;
};

}  // namespace

void ReportStream::Printf(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        va_end(again);
        Write(small, static_cast<size_t>(needed));
        return;
    }
    std::vector<char> large(static_cast<size_t>(needed) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    Write(large.data(), static_cast<size_t>(needed));
}

void PrintReport(ReportStream& stream) {
    const bool printer = stream.IsPrinter();
    const char* lineEnd = printer ? PrinterLineEnd : FileLineEnd;
    int16_t lines = 2;  // the heading and the rule
    const int columns = HistoryColumns();

    stream.Printf("Directory   ");
    for (int slot = 0; slot < columns; ++slot) {
        const DateStamp date = GetDate(slot);
        stream.Printf("   %02d-%02d-%02d", date.month, date.day, date.year);
    }
    stream.Printf("%s%s%s", lineEnd, std::string(78, '=').c_str(), lineEnd);

    const int count = UsableRecordCount();
    for (int i = 1; i <= count; ++i) {
        ++lines;
        if (printer && lines % PageLines == 0) stream.Printf("%s", PageGap);
        stream.Printf("%s", ReportName(RecordName(i), printer).c_str());
        for (int slot = 0; slot < columns; ++slot) PrintSize(stream, GetSize(i, slot));
        stream.Printf("%s", lineEnd);
    }

    if (printer) {
        while (lines % PageLines != 0) {
            ++lines;
            stream.Printf("\n");
        }
    }
}

bool PrintReportToPrinter(std::string& error) {
    return SubmitPrintJob(CollectedReport(true).Text(), JobTitle, error);
}

bool PrintReportToFile(OutputFile& file, std::string& error) {
    if (!file.fd.Valid()) {
        error = file.error;
        return false;
    }
    const CollectedReport report(false);
    if (!WriteOutputFile(file, report.Text().data(), report.Text().size(), error)) {
        file.fd.Reset();
        return false;
    }
    if (file.fd.Close() != 0) {
        error = SystemError(errno);
        return false;
    }
    return true;
}

}  // namespace quentar
