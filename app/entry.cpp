// The program's entry: start-up, the choice between console and batch mode,
// the batch switches and the usage text.
#include "app/entry.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/console_loop.h"
#include "base/format.h"
#include "base/utf8.h"
#include "platform/descriptor.h"
#include "platform/filelock.h"
#include "platform/outputfile.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "scan/measure.h"
#include "table/dirtable.h"
#include "table/load.h"
#include "table/save.h"
#include "table/update.h"
#include "tui/console.h"
#include "tui/mouse.h"
#include "tui/terminal.h"
#include "tui/window.h"
#include "view/banner.h"
#include "view/report.h"

namespace quentar {

bool BatchMode = false;

namespace {

constexpr uint32_t FallbackClusterBytes = 2048;

enum BatchFlags { DoUpdate = 1, DoSave = 2, DoPrinter = 4, DoFile = 8 };

// Sets ClusterBytes from the drive; false when the drive cannot tell.
bool QueryClusterBytes() {
    const DriveInfo drive = QueryDrive(".");
    if (!drive.ok || drive.clusterBytes == 0 || drive.clusterBytes > UINT32_MAX) {
        ClusterBytes = FallbackClusterBytes;
        return false;
    }
    ClusterBytes = static_cast<uint32_t>(drive.clusterBytes);
    return true;
}

// One line on batch mode's standard error, "quentar: " and the text. The
// whole line is made safe to show: most lines carry a path, a report's
// name or a link's text, which anyone who may make a directory in the
// watched tree may have chosen, and cron mails the lines to whoever reads
// them on a terminal.
void BatchMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void BatchMessage(const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    AppendFormatted(text, format, args);
    va_end(args);
    std::fputs(("quentar: " + DisplayName(text) + "\n").c_str(), stderr);
}

// A failed save in batch mode: one line on standard error naming the file
// by its full path. Batch runs take the data file's lock themselves, so no
// save of theirs waits.
class BatchSaveReport final : public SaveReport {
public:
    void Failed(const std::string& reason) override {
        BatchMessage("%s: ERROR - Cannot save file! (%s)", FullPath(DataFileName).c_str(), reason.c_str());
    }
    void Waiting() override {}
};

struct BatchSwitches {
    int actions = 0;
    std::string reportFile;
};

// Both passes over the switches; false when the run ends here (the usage
// text printed, or an unknown switch), with nothing done.
bool ReadSwitches(int argc, char** argv, BatchSwitches& switches) {
    // Keep the arguments as typed: a Linux file name keeps its case.
    std::vector<std::string> typed(argv + 1, argv + argc);
    std::vector<std::string> upper = typed;

    for (std::string& arg : upper) {
        for (char& ch : arg) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (arg.empty() || arg[0] != '/') {
            PrintUsage();
            return false;
        }
    }

    for (size_t i = 0; i < upper.size(); ++i) {
        const std::string& arg = upper[i];
        const char letter = arg.size() > 1 ? arg[1] : '\0';
        switch (letter) {
        case 'U': switches.actions |= DoUpdate; break;
        case 'S': switches.actions |= DoSave; break;
        case 'P': switches.actions |= DoPrinter; break;
        case 'F':
            if (arg.size() < 3 || arg[2] != '=') {
                PrintUsage();
                return false;
            }
            switches.actions |= DoFile;
            switches.reportFile = typed[i].substr(3);  // the last "/F=" counts
            break;
        default:
            return false;  // an unknown switch ends silently
        }
    }
    return true;
}

// A message of the error box's lines as one line of standard error.
std::string OneLine(const std::string& text) {
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "\n\r ") == 0) i += 2;  // the blank stays
        line.push_back(text[i]);
    }
    return line;
}

// Batch mode's Update shows nothing while it runs; it keeps the message of
// each directory whose measurement failed, for one line each on standard
// error once the Update has gone through (an Update that fails as a whole
// says why once).
class BatchUpdateProgress final : public UpdateProgress {
public:
    void Started() override {}
    void Measuring(int, int) override {}
    void Failed(const char* message) override { failures.push_back(OneLine(message)); }
    void Finished() override {}
    std::vector<std::string> failures;
};

int RunBatch(const BatchSwitches& switches) {
    // Standard error is unbuffered, and the C library formats a message to
    // an unbuffered stream in an 8 KiB buffer on the stack; batch runs must
    // manage with a small stack, so messages are collected in this buffer
    // instead and still leave a line at a time.
    static char errorBuffer[BUFSIZ];
    std::setvbuf(stderr, errorBuffer, _IOLBF, sizeof errorBuffer);
    const int actions = switches.actions;
    int status = 0;
    {
        // Overlapping batch runs (cron) and the console's save take turns
        // on the data file's lock from the load through the save, so none
        // loses another's Update; the reports need no lock. Only a run that
        // saves makes the lock file.
        DataFileLock lock(DataFileName, DataFileLockSeconds, (actions & DoSave) != 0);
        if (lock.Busy()) {
            BatchMessage("%s: %s (waited %d minutes); nothing done", FullPath(".").c_str(), LockBusyReason,
                         DataFileLockSeconds / 60);
            return 2;
        }
        // Said before anything is saved: a run at the same time may then
        // save over this one's table, or this one over its.
        if (!lock.Problem().empty() && (actions & DoSave))
            BatchMessage("%s: cannot take the lock (%s); the save goes on without it",
                         FullPath(std::string(DataFileName) + LockFileSuffix).c_str(), lock.Problem().c_str());
        QueryClusterBytes();
        const LoadResult loaded = LoadTable();
        // A save says itself why it refuses; a report alone would otherwise
        // go out without the history the user expects in it, unexplained.
        if (!loaded.problem.empty() && !(actions & DoSave) && (actions & (DoPrinter | DoFile)))
            BatchMessage("%s: %s%s; the report holds none of its measurements", FullPath(DataFileName).c_str(),
                         loaded.problem.c_str(), loaded.damage.empty() ? "" : DamagedFileAdvice);
        bool updated = true;
        if (actions & DoUpdate) {
            BatchUpdateProgress progress;
            const UpdateResult result = UpdateTable(progress);
            updated = result.updated;
            if (!updated) {
                BatchMessage("%s: Update failed: %s", FullPath(".").c_str(), OneLine(result.failure).c_str());
                status = 2;
            } else {  // said, but no failure: the status stays
                // The directories that stand as ERROR, each with its reason.
                for (const std::string& failure : progress.failures)
                    BatchMessage("%s: %s", FullPath(".").c_str(), failure.c_str());
                if (result.leftOut > 0) {
                    char text[ErrorTextBytes];
                    LeftOutText(result, text, sizeof text);
                    BatchMessage("%s: %s", FullPath(".").c_str(), text);
                }
                if (result.unreadable > 0) {
                    std::string text(result.firstUnreadable.size() + 120, '\0');
                    UnreadableText(result, text.data(), text.size(), text.size());
                    BatchMessage("%s: %s", FullPath(".").c_str(), text.c_str());
                }
            }
        }
        if (actions & DoSave) {
            // A failed Update brought nothing new to save; the file is left
            // as it is, and the user is told so.
            BatchSaveReport report;
            if (!updated)
                BatchMessage("%s: not saved, as the Update failed; the file keeps its measurements",
                             FullPath(DataFileName).c_str());
            else if (const SaveResult saved = SaveTable(report, loaded, false, lock.Held()); !saved.saved)
                status = 2;
            else if (!saved.notice.empty())
                BatchMessage("%s: %s", FullPath(DataFileName).c_str(), OneLine(saved.notice).c_str());
        }
    }
    std::string error;
    if ((actions & DoPrinter) && !PrintReportToPrinter(error)) {
        BatchMessage("cannot print the report: %s", error.c_str());
        status = 2;
    }
    if (actions & DoFile) {
        OutputFile file = OpenOutputFile(switches.reportFile, DataFileName);
        if (!PrintReportToFile(file, error)) {
            // A link that could be another user's redirection is refused
            // as an error of its own: the report was not even attempted.
            BatchMessage(file.refused ? "%s: ERROR - %s" : "%s: cannot write the report: %s",
                         FullPath(switches.reportFile).c_str(), error.c_str());
            status = 2;
        }
    }
    return status;
}

// The one message for a start without the memory to run, in both modes,
// on the unchanged screen.
int NotEnoughMemory(const char* programPath) {
    std::printf("\nNot Enough Memory to Run %s\n", programPath);
    std::fflush(stdout);
    return 1;
}

// ncurses ends the process itself (status 1, its own "Out of memory" on
// standard error) when memory runs out while it reads the terminal's
// description; the program's message is said then too.
const char* startingConsoleAs = nullptr;
void SayNotEnoughMemoryAtExit() {
    if (startingConsoleAs != nullptr) NotEnoughMemory(startingConsoleAs);
}

int RunConsole(bool driveOk, const char* programPath) {
    std::string error;
    bool outOfMemory = false;
    startingConsoleAs = std::atexit(SayNotEnoughMemoryAtExit) == 0 ? programPath : nullptr;
    std::unique_ptr<ConsoleBackend> terminal = MakeTerminalBackend(error, outOfMemory);
    startingConsoleAs = nullptr;
    if (!terminal) {
        if (outOfMemory) return NotEnoughMemory(programPath);
        std::fprintf(stderr, "quentar: cannot start the console: %s\n", DisplayName(error).c_str());
        return 1;
    }
    ConsoleStart(std::move(terminal));
    TheMouse.Reset();  // the terminal's mouse exists only now
    SetCursorType(NoCursor);
    DrawBanner();
    if (!driveOk) {
        std::snprintf(ErrorText, ErrorTextBytes, "%s",
                      "Cannot determine bytes/cluster on the current drive.\n\r Assuming 2048...  "
                      "Note: This will affect the accuracy of\n\r the results reported.");
        ShowError();
    }
    DrawMenuBar();
    const LoadResult loaded = LoadTable();
    if (!loaded.damage.empty()) {
        // Said before anything else happens: Quit's Yes will replace it.
        std::snprintf(ErrorText, ErrorTextBytes,
                      "%s is damaged:\n\r %s.\n\r The table starts empty; Quit's Yes will replace it.", DataFileName,
                      loaded.damage.c_str());
        ShowError();
    } else if (!loaded.problem.empty()) {
        std::snprintf(ErrorText, ErrorTextBytes, "%s.\n\r The table starts empty, and Quit will not save over it.",
                      loaded.problem.c_str());
        ShowError();
    }
    ConsoleLoop(loaded);
    ConsoleStop();
    return 0;
}

int Run(int argc, char** argv, const char* programPath) {
    if (!AllocateDirTable()) return NotEnoughMemory(programPath);
    BatchMode = argc > 1;
    if (BatchMode) {
        // The switches first: the usage text and a silent end never wait.
        BatchSwitches switches;
        if (!ReadSwitches(argc, argv, switches)) return 0;
        return RunBatch(switches);
    }
    const bool driveOk = QueryClusterBytes();
    return RunConsole(driveOk, programPath);
}

}  // namespace

void PrintUsage() {
    static const char* const lines[] = {
        "\nUsage:  QUENTAR [/U] [/S] [/P] [/F=filename]\n",
        "\nIf you use no command line parameters, you will be taken",
        "\nto the QUENTAR console screen.  If any command line parameters",
        "\nexist, you will be running in batch mode.",
        "\n\n/U indicates you want QUENTAR to scan the current directory",
        "\n   (the same as pressing Update)",
        "\n/S means save the results of the scan",
        "\n/P print the results to LPT1:",
        "\n/F print the results to the file 'filename'\n",
        "\nNote: The order of events are as follows (not necessarily the",
        "\n      order of the parameters):",
        "\n   1) Update if specified",
        "\n   2) Save if specified",
        "\n   3) Print to LPT1: if specified",
        "\n   4) Print to file if specified",
        "\n\nWARNING: No error messages will be displayed in batch mode",
    };
    for (const char* line : lines) std::fputs(line, stdout);
    std::fflush(stdout);
}

int ProgramMain(int argc, char** argv) {
    GuardStandardStreams();
    SetProcessSignals();
    const char* programPath = argc > 0 ? argv[0] : "quentar";
    // Memory that runs out later in the start-up (or in a batch action)
    // ends the run with the same message, the terminal given back first.
    try {
        return Run(argc, argv, programPath);
    } catch (const std::bad_alloc&) {
        ConsoleStop();
        return NotEnoughMemory(programPath);
    }
}

}  // namespace quentar
