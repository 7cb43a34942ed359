// The system's printer: the default print queue of CUPS, reached through
// its `lp` client so that the user's own CUPS settings (lpoptions,
// PRINTER/LPDEST, CUPS_SERVER) choose the queue and the server.
#pragma once

#include <string>

namespace quentar {

// Submit `data` as one plain-text job titled `title` to the default queue.
// A raw queue receives the bytes unchanged. True once the spooler has
// accepted the job; false with the spooler's reason in `error` otherwise
// (no spooler, server unreachable, no default queue, job refused).
bool SubmitPrintJob(const std::string& data, const std::string& title, std::string& error);

}  // namespace quentar
