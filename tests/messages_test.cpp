// Names in messages, against the real program: a directory or file name
// that holds control characters (ESC, BEL, CR, newline, DEL, C1 as UTF-8
// and as a bare byte) reaches standard error only with each of them as
// '?', so that nobody who may make a directory in the watched tree can
// rewrite the terminal of whoever reads cron's mail or forge a line of
// the program's own. Letters of any script stay as they are.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run.h"

using namespace quentar::testing;

namespace {

// A name with every kind of control character, and how messages show it.
const std::string Hostile = "a\033[31mb\007c\r\nquentar: forged\xC2\x9B" "2J\x9B\x7F\xC3\xA9";
const std::string Shown = "a?[31mb?c??quentar: forged?2J??\xC3\xA9";

// Standard error less strace's own notes; fails the test on any byte that
// a terminal would take as a control, and on any line not the program's.
std::string CheckedLines(const std::string& err) {
    std::string kept;
    size_t at = 0;
    while (at < err.size()) {
        const size_t end = err.find('\n', at);
        const std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        at = end == std::string::npos ? err.size() : end + 1;
        if (line.rfind("/usr/bin/strace: ", 0) == 0) continue;
        EXPECT_EQ(line.rfind("quentar: ", 0), 0u) << "a line not of the program's own: " << line;
        EXPECT_EQ(line.back(), '\n') << line;
        for (size_t i = 0; i + 1 < line.size(); ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            const auto next = static_cast<unsigned char>(line[i + 1]);
            EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << "control byte " << int(byte) << " in: " << line;
            EXPECT_FALSE(byte == 0xC2 && next >= 0x80 && next <= 0x9F) << "C1 control in: " << line;
        }
        kept += line;
    }
    return kept;
}

TEST(Messages, ControlCharactersInANameNeverReachStandardError) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    // An I/O error reading the hostile directory, or the system's file
    // table full for every directory below a subtree's top.
    const std::vector<std::string> readError = {"-P", "@/" + Hostile, "-e", "trace=getdents64", "-e",
                                                "inject=getdents64:error=EIO"};
    const std::vector<std::string> noDescriptor = {"-e", "trace=openat2", "-e", "inject=openat2:error=ENFILE"};
    struct Case {
        const char* what;
        bool goodNeighbour;  // a readable directory beside the hostile one
        std::vector<std::string> trace;
        std::vector<std::string> args;
        std::string expected;  // in standard error, with "@" for the watched path
    };
    const Case cases[] = {
        {"a subdirectory that cannot be read, beside one that can", true, readError, {"/U"},
         "quentar: @: Cannot read " + Shown + ": Input/output error.\n"},
        {"the only subdirectory cannot be read", false, readError, {"/U"},
         "Cannot read " + Shown + ": Input/output error.\n"},
        {"an Update that fails as a whole below it", false, noDescriptor, {"/U"},
         "quentar: @: Update failed: Cannot read " + Shown + "/sub: Too many open files in system.\n"},
        {"a report file under it that cannot be made", true, readError, {"/F=" + Hostile + "/none/report.txt"},
         "quentar: @/" + Shown + "/none/report.txt: cannot write the report: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string hostile = dir / Hostile;
        ASSERT_EQ(mkdir(hostile.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((hostile + "/sub").c_str(), 0755), 0);
        if (c.goodNeighbour) {
            ASSERT_EQ(mkdir((dir / "good").c_str(), 0755), 0);
        }
        std::vector<std::string> args = {"-f", "-qq", "-o", "/dev/null"};
        for (std::string word : c.trace) args.push_back(word[0] == '@' ? dir.Path() + word.substr(1) : word);
        args.push_back(QUENTAR_BIN);
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = quentar::testing::Run("/usr/bin/strace", args, dir.Path(), {AsanOptionsWith("detect_leaks=0")});
        const std::string err = CheckedLines(r.err);
        std::string expected = c.expected;
        if (const size_t at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, dir.Path());
        EXPECT_NE(err.find(expected), std::string::npos) << err;
    }
}

// The watched directory's own path is shown alike: a save that fails there
// names the data file by its full path.
TEST(Messages, AWatchedDirectoryWithControlCharactersIsShownSafely) {
    ScratchDir dir;
    const std::string watched = dir / Hostile;
    ASSERT_EQ(mkdir(watched.c_str(), 0755), 0);
    WriteAll(watched + "/DIRSIZE.DAT", std::string(37, '\0').replace(10, 1, 1, '\2'));
    ASSERT_EQ(chmod((watched + "/DIRSIZE.DAT").c_str(), 0444), 0);
    const RunResult r = RunQuentar({"/S"}, watched);
    EXPECT_EQ(r.status, 2);
    const std::string err = CheckedLines(r.err);
    EXPECT_EQ(err.rfind("quentar: " + dir.Path() + "/" + Shown + "/DIRSIZE.DAT: ERROR - Cannot save file!", 0), 0u)
        << err;
}

}  // namespace
