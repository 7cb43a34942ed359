/*
 * Turns one command line into one export. ExportMain settles the options first, then reads the
 * directories one after another into a list of tables, formats that list as a single text and
 * hands it to standard output or a file in one piece. A directory that cannot be read costs only
 * its own data: it is reported on standard error and remembered in the exit status while the
 * others go on. No measurement is written before the whole text exists, so a usage error leaves
 * the output as it was.
 */
#include "export/export_main.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "export/formats.h"
#include "export/watched.h"
#include "platform/descriptor.h"
#include "platform/savefile.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace quentar {
namespace {

constexpr const char* Program = "quentar-export";
// The published file may be read by the collector, whoever runs it.
constexpr mode_t PublishedMode = 0644;

// The exit statuses promised here are the values ExportMain returns, so the two must change
// together.
constexpr const char* HelpText =
    "Usage: quentar-export [OPTION]... [DIR]...\n"
    "Write the measurements that quentar keeps in each DIR's DIRSIZE.DAT (the\n"
    "current directory by default) for monitoring systems, spreadsheets and\n"
    "scripts. DIRSIZE.DAT is only read: never written, never locked.\n"
    "\n"
    "  -f, --format=FORMAT  openmetrics (the default: text for the Prometheus\n"
    "                       node exporter's textfile collector), csv or json\n"
    "  -o, --output=FILE    write to FILE, replaced whole in one step (mode\n"
    "                       0644); '-' or no -o is standard output\n"
    "      --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status: 0 when every DIR was exported, 1 for a usage error, 2 when\n"
    "a DIR was left out (its DIRSIZE.DAT missing, damaged or unreadable; the\n"
    "others are still written) or the output could not be written.\n"
    "\n"
    "Example (every night after quentar /U /S):\n"
    "  quentar-export -o /var/lib/prometheus/node-exporter/quentar.prom /srv/data\n"
    "\n"
    "See quentar-export(1).\n";

// QUENTAR_VERSION has to be a string literal, since it is joined to its neighbours at compile
// time.
constexpr const char* VersionText =
    "quentar-export (Quentar) " QUENTAR_VERSION "\n"
    "Copyright 2026-2027 Quentar developers.\n"
    "Free software under the MIT licence (Expat): you may use, copy, change and\n"
    "share it; there is NO WARRANTY.\n";

// Returns the usage status itself, so that a caller can report and leave in one return statement.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", Program, message.c_str(), Program);
    return 1;
}

// `error` is set only on failure, from errno before another call can change it; the caller words
// the message.
bool WriteStandardOutput(const std::string& text, std::string& error) {
    if (!WriteAll(1, text.data(), text.size())) {
        error = SystemError(errno);
        return false;
    }
    return true;
}

}  // namespace

int ExportMain(int argc, char** argv) {
    GuardStandardStreams();
    SetProcessSignals();
    ExportFormat format = ExportFormat::OpenMetrics;
    std::string output = "-";
    // Values from 256 up cannot equal an option letter, and the test of optopt below relies on
    // that too.
    enum { HelpOption = 256, VersionOption };
    static const option Options[] = {
        {"format", required_argument, nullptr, 'f'},
        {"output", required_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, HelpOption},
        {"version", no_argument, nullptr, VersionOption},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the messages below say it in the program's own words
    optind = 1;
    for (;;) {
        const int previous = optind;
        // The leading ':' makes getopt_long return ':' for a missing argument, which would
        // otherwise come back as '?' like an unknown option.
        const int option = getopt_long(argc, argv, ":f:o:", Options, nullptr);
        if (option == -1) break;
        const std::string given = previous < argc ? argv[previous] : "";
        switch (option) {
        case 'f':
            if (std::strcmp(optarg, "openmetrics") == 0) format = ExportFormat::OpenMetrics;
            else if (std::strcmp(optarg, "csv") == 0) format = ExportFormat::Csv;
            else if (std::strcmp(optarg, "json") == 0) format = ExportFormat::Json;
            else return UsageError(std::string("unknown format '") + optarg + "' (openmetrics, csv or json)");
            break;
        case 'o':
            if (!*optarg) return UsageError("the output file's name is empty");
            output = optarg;
            break;
        case HelpOption:
        // Leaves at once: later options are not checked and no directory is read. Help that could
        // not be written gives 2.
        case VersionOption: {
            std::string error;
            return WriteStandardOutput(option == HelpOption ? HelpText : VersionText, error) ? 0 : 2;
        }
        case ':': return UsageError("option '" + given + "' needs an argument");
        default:
            // For "-x" optopt is 'x' (120), so the letter is named. An unknown long option leaves
            // it 0, and "--help=1" sets it to 256; both quote the argument instead.
            return UsageError(optopt && optopt < 256 ? std::string("invalid option -- '") + static_cast<char>(optopt) + "'"
                                                     : "unrecognized option '" + given + "'");
        }
    }
    std::vector<std::string> directories(argv + optind, argv + argc);
    if (directories.empty()) directories.push_back(".");

    int status = 0;
    if (!AllocateDirTable()) {
        std::fprintf(stderr, "%s: not enough memory\n", Program);
        return 2;
    }
    StartDirectory start;
    std::vector<WatchedTable> tables;
    // Keyed by the path the read returns, not by the argument as typed, so a repeat is known only
    // after its read. It is then dropped without a message and leaves the status alone.
    std::set<std::string> exported;  // a directory named twice is written once
    for (const std::string& directory : directories) {
        WatchedRead read = ReadWatchedDirectory(start, directory);
        if (!read.ok) {
            std::fprintf(stderr, "%s: %s; not exported\n", Program, PathText(read.problem).c_str());
            status = 2;
        } else if (exported.insert(read.table.path).second) {
            tables.push_back(std::move(read.table));
        }
    }

    std::string text;
    // Only this format reports records it left out. An empty list of tables is formatted and
    // written as well.
    if (format == ExportFormat::OpenMetrics) {
        std::vector<std::string> leftOut;
        text = FormatOpenMetrics(tables, leftOut);
        for (const std::string& name : leftOut) {
            std::fprintf(stderr, "%s: %s: a second record of this name; only the first is exported\n", Program,
                         name.c_str());
            status = 2;
        }
    } else {
        text = format == ExportFormat::Csv ? FormatCsv(tables) : FormatJson(tables);
    }

    std::string error;
    // Only the exact text "-" means standard output; "./-" names a file.
    if (output == "-") {
        if (!WriteStandardOutput(text, error)) {
            std::fprintf(stderr, "%s: cannot write to standard output: %s\n", Program, error.c_str());
            return 2;
        }
    } else if (!PublishFile(output, text.data(), text.size(), PublishedMode, error)) {
        std::fprintf(stderr, "%s: %s: cannot write: %s\n", Program, PathText(FullPath(output)).c_str(),
                     error.c_str());
        return 2;
    }
    // Still 2 here when something was left out, although the output itself was written.
    return status;
}

}  // namespace quentar
