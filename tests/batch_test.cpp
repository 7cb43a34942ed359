// The real program in batch mode: the two passes over the switches, the
// usage text, silent ends, exit statuses and the data file they leave; and
// the console's refusal to start where a script runs it off a terminal.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/run.h"

using namespace quentar::testing;

namespace {

const std::string UsageText =
    "\nUsage:  QUENTAR [/U] [/S] [/P] [/F=filename]\n"
    "\nIf you use no command line parameters, you will be taken"
    "\nto the QUENTAR console screen.  If any command line parameters"
    "\nexist, you will be running in batch mode."
    "\n\n/U indicates you want QUENTAR to scan the current directory"
    "\n   (the same as pressing Update)"
    "\n/S means save the results of the scan"
    "\n/P print the results to LPT1:"
    "\n/F print the results to the file 'filename'\n"
    "\nNote: The order of events are as follows (not necessarily the"
    "\n      order of the parameters):"
    "\n   1) Update if specified"
    "\n   2) Save if specified"
    "\n   3) Print to LPT1: if specified"
    "\n   4) Print to file if specified"
    "\n\nWARNING: No error messages will be displayed in batch mode";

// The command line of a case, for the failure message.
std::string Joined(const std::vector<std::string>& args) {
    std::string shown;
    for (const std::string& a : args) shown.append(a).append(" ");
    return shown;
}

std::string EmptyTableImage() {
    std::string image(37, '\0');
    image[10] = 2;
    return image;
}

TEST(Batch, BadCommandLinesPrintUsageOrEndSilentlyAndTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        bool usage;
    };
    const Case cases[] = {
        {{"X"}, true},       {{"/U", "X"}, true}, {{"/F"}, true},        {{"/FILE"}, true},
        {{"/S", "/f"}, true}, {{"/X"}, false},     {{"/"}, false},         {{"/U", "/X"}, false},
        {{"/S", "/Q"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        ScratchDir dir;
        mkdir((dir / "SUB").c_str(), 0755);
        const RunResult r = RunQuentar(c.args, dir.Path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.usage ? UsageText : "");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(Exists(dir / "DIRSIZE.DAT"));
    }
}

TEST(Batch, SaveInEmptyDirectoryWritesTheEmptyTable) {
    for (const char* sw : {"/s", "/S", "/SAVE"}) {
        SCOPED_TRACE(sw);
        ScratchDir dir;
        const RunResult r = RunQuentar({sw}, dir.Path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT"), EmptyTableImage());
    }
}

TEST(Batch, ActionsRunInTheFixedOrderWhateverTheSwitchesOrderOrCase) {
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"/S", "/U"}, 0},
        {{"/u", "/s"}, 0},
        {{"/SAVE", "/update", "/S"}, 0},
        // "/F=" with no name is a switch; only the report file fails.
        {{"/F=", "/s", "/U"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        ScratchDir dir;
        mkdir((dir / "SUB").c_str(), 0755);
        const RunResult r = RunQuentar(c.args, dir.Path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        // The save holds the Update: one record, a dated newest slot.
        const std::string saved = ReadAll(dir / "DIRSIZE.DAT");
        ASSERT_EQ(saved.size(), 2u * 37) << "count " << (saved.empty() ? -1 : static_cast<int>(saved[0]));
        EXPECT_NE(saved.substr(13, 4), std::string(4, '\0'));
        EXPECT_EQ(saved.substr(37, 4), std::string("SUB", 4));
    }
}

TEST(Batch, FailedSaveKeepsTheOldFileAndExitsTwo) {
    ScratchDir dir;
    const std::string old = EmptyTableImage();
    WriteAll(dir / "DIRSIZE.DAT", old);
    chmod((dir / "DIRSIZE.DAT").c_str(), 0444);
    const RunResult r = RunQuentar({"/S"}, dir.Path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(" ERROR - Cannot save file!"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT"), old);
}

TEST(Batch, FullDiskDuringSaveKeepsTheOldFile) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    ScratchDir dir;
    if (mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string old(37 * 4, '\0');
    old[0] = 3;
    old[10] = 2;
    WriteAll(dir / "DIRSIZE.DAT", old);
    // Fill every remaining block.
    {
        FILE* filler = fopen((dir / "filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        std::string block(4096, 'f');
        while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
        }
        fclose(filler);
    }
    const RunResult r = RunQuentar({"/S"}, dir.Path());
    const std::string after = ReadAll(dir / "DIRSIZE.DAT");
    // The half-written temporary file went with the failure; the lock file
    // (made before the save) stays.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        names.insert(entry.path().filename().string());
    umount2(dir.Path().c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(" ERROR - Cannot save file!"), std::string::npos) << r.err;
    EXPECT_EQ(after, old);
    EXPECT_EQ(names, (std::set<std::string>{"DIRSIZE.DAT", "DIRSIZE.DAT.lock", "filler"}));
}

// The watched directory is removed while the run works in it: the Update
// fails, and the messages name the directory as it was, never a file of
// the root directory.
TEST(Batch, ARemovedDirectoryIsNamedInTheMessages) {
    ScratchDir dir;
    const std::string gone = dir / "gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    const RunResult r = quentar::testing::Run(
        "/bin/sh", {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$0\" /U /S /F=r.txt", QUENTAR_BIN, gone}, dir.Path());
    EXPECT_EQ(r.status, 2);
    const std::string was = gone + " (deleted)/";
    EXPECT_EQ(r.err, "quentar: " + gone + " (deleted): Update failed: Cannot read the directory: No such file or "
                     "directory.\nquentar: " + was + "DIRSIZE.DAT: not saved, as the Update failed; the file keeps its "
                     "measurements\nquentar: " + was + "r.txt: cannot write the report: No such file or directory\n");
}

// A damaged file is left for the user to remove or restore: /S saves
// nothing over it, and says why.
TEST(Batch, ADamagedFileIsNotSavedOver) {
    ScratchDir dir;
    std::string image(37 * 2, 'z');
    image[0] = 0x30, image[1] = 0x75;  // 30000 records announced
    WriteAll(dir / "DIRSIZE.DAT", image);
    const RunResult r = RunQuentar({"/S"}, dir.Path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quentar: " + dir.Path() +
                         "/DIRSIZE.DAT: ERROR - Cannot save file! (DIRSIZE.DAT is damaged: its count, 30000, is not "
                         "0 to 255; it must be removed or restored)\n");
    EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT"), image);
}

// A report file is a Unix text file: grep and awk find its lines.
TEST(Batch, ReportFileLinesEndInALineFeedForUnixTools) {
    ScratchDir dir;
    for (const char* name : {"share", "lib", "bin"}) mkdir((dir / name).c_str(), 0755);
    const RunResult r = RunQuentar({"/U", "/F=r.txt"}, dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    const struct {
        std::string program;
        std::vector<std::string> args;
        std::string out;
    } tools[] = {
        {"/usr/bin/grep", {"-c", "^share ", "r.txt"}, "1\n"},
        {"/usr/bin/grep", {"-c", "^=\\{78\\}$", "r.txt"}, "1\n"},
        {"/usr/bin/awk", {"$1 ~ /^(bin|lib|share)$/ && $2 ~ /^[0-9]+K$/ && NF == 2 { n++ } END { print n }", "r.txt"},
         "3\n"},
        {"/usr/bin/wc", {"-l", "r.txt"}, "5 r.txt\n"},
    };
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.args.front());
        EXPECT_EQ(quentar::testing::Run(tool.program, tool.args, dir.Path()).out, tool.out) << ReadAll(dir / "r.txt");
    }
    EXPECT_EQ(ReadAll(dir / "r.txt").find('\r'), std::string::npos);
}

// With a standard stream closed, or standard error a pipe nobody reads,
// every action still runs: no file the program opens is taken for a
// standard stream, and a message that cannot be written is dropped. 256
// subdirectories make the Update say that one did not fit.
TEST(Batch, ClosedOrBrokenStandardStreamsStopNoAction) {
    using enum Stream;
    struct Case {
        const char* what;
        Stream streams[3];
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"standard output closed", {Null, Closed, Null}, {"/U", "/S", "/F=r.txt"}, 0},
        {"standard error closed", {Null, Null, Closed}, {"/U", "/S", "/F=r.txt", "/F=missing/r.txt"}, 2},
        {"all three closed", {Closed, Closed, Closed}, {"/U", "/S", "/F=r.txt"}, 0},
        {"standard error a broken pipe", {Null, Null, BrokenPipe}, {"/U", "/S", "/F=r.txt"}, 0},
        {"standard output and error broken pipes", {Null, BrokenPipe, BrokenPipe}, {"/U", "/S", "/F=/dev/stdout"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        for (int i = 0; i < 256; ++i) {
            std::string name = std::to_string(i);
            name.insert(0, 1, 'D');
            ASSERT_EQ(mkdir((dir / name).c_str(), 0755), 0);
        }
        EXPECT_EQ(RunWithStreams(QUENTAR_BIN, c.args, dir.Path(), c.streams), c.status);
        EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT").size(), 256u * 37) << "saved, with 255 records";
        const bool toFile = c.args.back() == "/F=r.txt";
        if (toFile) {
            const std::string report = ReadAll(dir / "r.txt");
            EXPECT_EQ(report.rfind("Directory      ", 0), 0u) << report;
            EXPECT_EQ(report.find("quentar:"), std::string::npos) << "no message in the report";
        }
    }
}

// Where there is no /dev/null to put in a closed stream's place (a mount
// namespace whose /dev is an empty tmpfs, as in a bare chroot or
// container), no file the program opens is taken for standard output or
// error all the same: the report replaces everything an older, longer
// report file held, and the Update's "did not fit" line lands in no file.
TEST(Batch, WithoutDevNullAClosedStreamIsStillNoFileOfTheProgram) {
    if (geteuid() != 0 || quentar::testing::Run("/usr/bin/unshare", {"-m", "true"}, "/").status != 0)
        GTEST_SKIP() << "needs a mount namespace of its own";
    struct Case {
        const char* closes;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"2>&-", {"/F=r.txt"}},
        {">&- 2>&-", {"/F=r.txt"}},
        {"<&- >&- 2>&-", {"/F=r.txt"}},
        {"2>&-", {"/U", "/S", "/F=r.txt"}},
        {"<&- >&- 2>&-", {"/U", "/S", "/F=r.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.closes) + " " + c.args.front());
        ScratchDir dir;
        for (int i = 0; i < 256; ++i) {
            std::string name = std::to_string(i);
            name.insert(0, 1, 'D');
            ASSERT_EQ(mkdir((dir / name).c_str(), 0755), 0);
        }
        std::string older;
        for (int i = 0; i < 1000; ++i) older += "an older report's line\n";
        WriteAll(dir / "r.txt", older);
        std::vector<std::string> words = {
            "-m", "/bin/sh", "-c", std::string("mount -t tmpfs none /dev && exec \"$0\" \"$@\" ") + c.closes,
            QUENTAR_BIN};
        words.insert(words.end(), c.args.begin(), c.args.end());
        const RunResult r = quentar::testing::Run("/usr/bin/unshare", words, dir.Path());
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(RunQuentar({"/F=reference.txt"}, dir.Path()).status, 0);
        EXPECT_EQ(ReadAll(dir / "r.txt"), ReadAll(dir / "reference.txt"));
        if (c.args.front() == "/U") {
            EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT").size(), 256u * 37) << "saved, with 255 records";
        }
    }
}

}  // namespace

// Without arguments the program wants a terminal on standard input and on
// standard output; when it cannot have one, it says which of them is not a
// terminal, exits with status 1 and leaves the directory as it was.
TEST(Batch, TheConsoleSaysWhichStreamIsNotATerminal) {
    const PseudoTerminal pty;
    ASSERT_GE(pty.Master(), 0);
    const std::string& terminal = pty.Device();
    ScratchDir dir;
    const struct {
        std::string in, out;
        const char* reason;
    } cases[] = {
        {terminal, "out.txt", "standard output is not a terminal"},
        {"/dev/null", terminal, "standard input is not a terminal"},
        {"/dev/null", "out.txt", "standard input and output are not a terminal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string command = std::string("exec '") + QUENTAR_BIN + "' <'" + c.in + "' >'" + c.out + "'";
        const RunResult r = quentar::testing::Run("/bin/bash", {"-c", command}, dir.Path(), {"TERM=xterm"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("quentar: cannot start the console: ") + c.reason + "\n");
        EXPECT_FALSE(Exists(dir / "DIRSIZE.DAT"));
    }
}
