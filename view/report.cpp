// PLACEHOLDER until the report lands.
#include "view/report.h"
namespace quentar {
void ReportStream::Printf(const char*, ...) {}
void PrintReport(ReportStream&) {}
bool PrintReportToPrinter(std::string& error) { error = "not built yet"; return false; }
bool PrintReportToFile(const std::string&, std::string& error) { error = "not built yet"; return false; }
}  // namespace quentar
