// System calls of the walk that fail for a moment: an interrupted call is
// asked again and changes nothing, and a descriptor shortage that lasts is
// waited for once, not once for every subdirectory. Each case runs the
// real program under strace, pinned to one CPU so that its calls come in
// one fixed order and every call of the walk can be hit in turn.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/tree.h"

using namespace quentar::testing;
namespace fs = std::filesystem;

namespace {

const char* const Strace = "/usr/bin/strace";
const char* const Taskset = "/usr/bin/taskset";

bool HaveTools() { return HaveStrace() && access(Taskset, X_OK) == 0; }

// The leak checker cannot work under strace's ptrace.
std::string TracedAsanOptions() { return AsanOptionsWith("detect_leaks=0"); }

// Each record's newest size by name; empty when there is no file.
std::map<std::string, int32_t> NewestSizes(const std::string& image) {
    std::map<std::string, int32_t> sizes;
    if (image.size() < 37) return sizes;
    const int count = static_cast<int16_t>(static_cast<unsigned char>(image[0]) |
                                           (static_cast<unsigned char>(image[1]) << 8));
    for (int i = 1; i <= count && 37u * (i + 1) <= image.size(); ++i) {
        uint32_t v = 0;
        for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(image[37 * i + 13 + b]);
        sizes[std::string(image.c_str() + 37 * i)] = static_cast<int32_t>(v);
    }
    return sizes;
}

// `quentar /U /S` in `dir` on CPU 0 under strace with `traceArgs`.
RunResult TracedUpdate(const std::string& dir, const std::vector<std::string>& traceArgs,
                       const std::string& log = "/dev/null") {
    std::vector<std::string> args = {"-c", "0", Strace, "-f", "-qq", "-o", log};
    args.insert(args.end(), traceArgs.begin(), traceArgs.end());
    args.insert(args.end(), {QUENTAR_BIN, "/U", "/S"});
    return Run(Taskset, args, dir, {TracedAsanOptions()});
}

size_t Occurrences(const std::string& text, const std::string& word, size_t end = std::string::npos) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(word, at)) != std::string::npos && at < end; at += word.size()) ++n;
    return n;
}

// The calls of `call` that the measurement makes, numbered as strace's
// when= counts them: from the listing's open of the watched directory to
// the first use of the data file after it (the save), in a run without a
// data file, as the runs that inject it.
struct CallRange {
    size_t first = 0, last = 0;  // first > last: none
};

CallRange WalkCalls(const std::string& dir, const std::string& call) {
    ScratchDir traces;
    const std::string log = traces / "log";
    fs::remove(dir + "/DIRSIZE.DAT");
    TracedUpdate(dir, {"-e", "trace=" + call + ",openat"}, log);
    const std::string text = ReadAll(log);
    const size_t start = text.find("openat(AT_FDCWD, \".\", O_RDONLY|O_NOFOLLOW");
    if (start == std::string::npos) return {1, 0};
    const size_t save = text.find("DIRSIZE.DAT", start);
    if (save == std::string::npos) return {1, 0};
    // Both lines are counted from their start.
    const size_t first = text.rfind('\n', start) + 1, end = text.rfind('\n', save) + 1;
    const std::string name = call + "(";
    return {Occurrences(text, name, first) + 1, Occurrences(text, name, end)};
}

}  // namespace

// A signal may cut a look-up or an open short (on a network or FUSE file
// system): whichever call of the listing and the walk is interrupted, the
// Update succeeds and saves exactly the sizes of an undisturbed run.
TEST(WalkFaults, AnInterruptedCallIsAskedAgainAndChangesNothing) {
    if (!HaveTools()) GTEST_SKIP() << "needs strace and taskset";
    ScratchDir dir;
    MakeFile(dir.Path(), "A/f", 5000);
    MakeFile(dir.Path(), "A/sub/g", 4096);
    MakeFile(dir.Path(), "A/sub/deeper/h", 1);
    MakeFile(dir.Path(), "B/j", 9000);
    fs::create_directories(dir / "B/x/y");
    fs::create_hard_link(dir / "B/j", dir / "B/x/y/hard");
    MakeLink(dir.Path(), "B/link", "j");
    MakeFile(dir.Path(), "C/.dot/big", 100000);
    MakeFile(dir.Path(), "C/.hidden", 50);
    fs::create_directories(dir / "D/empty");
    MakeFile(dir.Path(), "top", 10);
    ASSERT_EQ(RunQuentar({"/U", "/S"}, dir.Path()).status, 0);
    const auto reference = NewestSizes(ReadAll(dir / "DIRSIZE.DAT"));
    ASSERT_EQ(reference.size(), 4u);

    for (const std::string call : {"statx", "newfstatat", "getdents64", "openat", "openat2"}) {
        const CallRange range = WalkCalls(dir.Path(), call);
        // Every one of these is made by the walk of this tree.
        EXPECT_LE(range.first, range.last) << call;
        for (size_t n = range.first; n <= range.last; ++n) {
            SCOPED_TRACE(::testing::Message() << call << " interrupted at call " << n);
            fs::remove(dir / "DIRSIZE.DAT");
            const RunResult r = TracedUpdate(
                dir.Path(), {"-e", "trace=" + call, "-e", "inject=" + call + ":error=EINTR:when=" + std::to_string(n)});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(NewestSizes(ReadAll(dir / "DIRSIZE.DAT")), reference);
        }
    }
}

// With the system's file table full for the whole Update, every
// subdirectory fails alike: the Update fails and keeps the file, after one
// wait for a descriptor to come free, not a wait for each subdirectory
// (each open is still tried once below its parent and once by its path).
TEST(WalkFaults, ALastingDescriptorShortageIsWaitedForOnce) {
    if (!HaveTools()) GTEST_SKIP() << "needs strace and taskset";
    constexpr int Subdirs = 40;
    ScratchDir dir;
    for (int i = 0; i < Subdirs; ++i) {
        std::string rel = "D";  // built up: GCC 12 warns falsely about a literal plus a temporary
        rel += std::to_string(i);
        rel += "/sub/f";
        MakeFile(dir.Path(), rel, 100);
    }
    ASSERT_EQ(RunQuentar({"/U", "/S"}, dir.Path()).status, 0);
    const std::string saved = ReadAll(dir / "DIRSIZE.DAT");
    ScratchDir traces;
    const std::string log = traces / "log";
    // Opening a subdirectory below a subtree's top is openat2's.
    const RunResult r = TracedUpdate(dir.Path(), {"-e", "trace=openat2", "-e", "inject=openat2:error=ENFILE"}, log);
    EXPECT_EQ(r.status, 2);
    // The message of the first directory taken, whichever it is, stands for all.
    const std::string failed = "quentar: " + dir.Path() + ": Update failed: Cannot read D";
    const std::string reason = "/sub: Too many open files in system.\nquentar: " + dir.Path() +
                               "/DIRSIZE.DAT: not saved, as the Update failed; the file keeps its measurements\n";
    ASSERT_EQ(r.err.rfind(failed, 0), 0u) << r.err;
    const size_t at = r.err.find(reason, failed.size());
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string number = r.err.substr(failed.size(), at - failed.size());
    EXPECT_FALSE(number.empty()) << r.err;
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT"), saved);
    // One wait is about a hundred tries; one for every subdirectory would
    // be thousands.
    const size_t opens = Occurrences(ReadAll(log), "openat2(");
    EXPECT_GE(opens, static_cast<size_t>(2 * Subdirs));
    EXPECT_LE(opens, 100u + 3 * Subdirs);
}

// Subdirectories that run out of descriptors while others are measured
// stand as ERROR, each with its own line that names where it stopped, as
// every other error does; the Update goes on.
TEST(WalkFaults, ADescriptorShortageNamesEachDirectoryItStopped) {
    if (!HaveTools()) GTEST_SKIP() << "needs strace and taskset";
    ScratchDir dir;
    MakeFile(dir.Path(), "A/sub/f", 100);
    MakeFile(dir.Path(), "B/sub/f", 100);
    MakeFile(dir.Path(), "C/f", 5000);  // no subdirectory: needs no second descriptor
    ASSERT_EQ(RunQuentar({"/U", "/S"}, dir.Path()).status, 0);
    const int32_t c = NewestSizes(ReadAll(dir / "DIRSIZE.DAT"))["C"];
    ASSERT_GT(c, 0);
    fs::remove(dir / "DIRSIZE.DAT");
    const RunResult r = TracedUpdate(dir.Path(), {"-e", "trace=openat2", "-e", "inject=openat2:error=EMFILE"});
    EXPECT_EQ(r.status, 0);
    const std::string line = "quentar: " + dir.Path() + ": Cannot read ";
    for (const char* name : {"A", "B"})
        EXPECT_NE(r.err.find(line + name + "/sub: Too many open files.\n"), std::string::npos) << r.err;
    EXPECT_EQ(Occurrences(r.err, "\n"), 2u) << r.err;
    const auto sizes = NewestSizes(ReadAll(dir / "DIRSIZE.DAT"));
    EXPECT_EQ(sizes, (std::map<std::string, int32_t>{{"A", -2}, {"B", -2}, {"C", c}}));
}
