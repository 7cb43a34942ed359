// The printed report. PrintReport only formats; the two streams below carry
// the text to the print queue (one job per report) and to a file.
#include "view/report.h"


#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/outputfile.h"
#include "platform/printer.h"
#include "platform/system.h"
#include "table/dirtable.h"
#include "tui/console.h"

namespace quentar {

namespace {

constexpr int PageLines = 60;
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

// The printer: the report is collected and submitted as one job when it
// is complete, so a failing spooler never leaves half a report queued.
class PrinterStream : public ReportStream {
public:
    bool IsPrinter() const override { return true; }
    void Write(const char* data, size_t length) override { text_.append(data, length); }
    bool Submit(std::string& error) { return SubmitPrintJob(text_, JobTitle, error); }

private:
    std::string text_;
};

// A report file, opened as the user named it (never the data file, and
// never blocking on a FIFO without a reader). The first failure is kept
// and reported when the file is closed.
class FileStream : public ReportStream {
public:
    explicit FileStream(const std::string& path) {
        Descriptor fd = OpenOutputFile(path, DataFileName, openError_);
        if (!fd.Valid()) return;
        file_ = fdopen(fd.Get(), "wb");
        if (file_)
            fd.Release();  // the stream owns it now
        else
            openError_ = SystemError(errno);
    }
    ~FileStream() override {
        if (file_) std::fclose(file_);
    }
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    // False with the reason when the file could not be opened.
    bool Open(std::string& error) const {
        if (!file_) error = openError_;
        return file_ != nullptr;
    }
    bool IsPrinter() const override { return false; }
    void Write(const char* data, size_t length) override {
        if (!file_ || errno_ != 0) return;
        if (std::fwrite(data, 1, length, file_) != length) errno_ = errno ? errno : EIO;
    }
    // Flush and close; false with the reason when any byte did not reach the file.
    bool Close(std::string& error) {
        if (file_) {
            if (std::fflush(file_) != 0 && errno_ == 0) errno_ = errno ? errno : EIO;
            if (std::fclose(file_) != 0 && errno_ == 0) errno_ = errno ? errno : EIO;
            file_ = nullptr;
        }
        if (errno_ == 0) return true;
        error = SystemError(errno_);
        return false;
    }

private:
    std::FILE* file_ = nullptr;
    std::string openError_;
    int errno_ = 0;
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
        // The names the program writes are printable ASCII; a damaged or
        // planted data file may hold any byte, which must not reach a
        // printer or terminal as a control code.
        stream.Printf("%-12s", PrintableAscii(RecordName(i)).c_str());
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
    PrinterStream printer;
    PrintReport(printer);
    return printer.Submit(error);
}

bool PrintReportToFile(const std::string& path, std::string& error) {
    FileStream file(path);
    if (!file.Open(error)) return false;
    PrintReport(file);
    return file.Close(error);
}

}  // namespace quentar
