// Faults met by the real program on a real file system: permissions,
// ordinary users, trees that change underneath it, strange names and
// overlapping runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"
#include "support/tree.h"

using namespace quentar::testing;
namespace fs = std::filesystem;

namespace {

// A numbered name ("D7"); spelt out because GCC 12 warns falsely about
// a literal plus a temporary string.
std::string Numbered(const char* prefix, int n) {
    std::string name(prefix);
    name += std::to_string(n);
    return name;
}

struct Record {
    std::string name;
    int32_t size[3];
};
struct Table {
    int count = 0;
    int dated = 0;  // number of dated history slots
    std::vector<Record> records;
};

int32_t Le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return static_cast<int32_t>(v);
}

Table ParseTable(const std::string& image) {
    Table t;
    if (image.size() < 37) return t;
    t.count = static_cast<int16_t>(static_cast<unsigned char>(image[0]) | (static_cast<unsigned char>(image[1]) << 8));
    for (int k = 0; k < 3; ++k) t.dated += Le32(image, 13 + 4 * k) != 0;
    for (int i = 1; i <= t.count && 37u * (i + 1) <= image.size(); ++i) {
        Record r;
        r.name = std::string(image.c_str() + 37 * i);
        for (int k = 0; k < 3; ++k) r.size[k] = Le32(image, 37 * i + 13 + 4 * k);
        t.records.push_back(r);
    }
    return t;
}

Table SavedTable(const ScratchDir& dir) { return ParseTable(ReadAll(dir / "DIRSIZE.DAT")); }

bool CanRunAsNobody() {
    return geteuid() == 0 && Run("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "true"}, "/").status == 0;
}

RunResult RunAsNobody(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> all = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", QuentarForAllUsers()};
    all.insert(all.end(), args.begin(), args.end());
    return Run("/usr/bin/setpriv", all, cwd);
}

TEST(Faults, ReadOnlyDataFileIsNeverOverwrittenByAnOrdinaryUser) {
    if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    ScratchDir dir;
    chmod(dir.Path().c_str(), 0777);
    std::string old(37, '\0');
    old[10] = 2;
    WriteAll(dir / "DIRSIZE.DAT", old);
    chmod((dir / "DIRSIZE.DAT").c_str(), 0444);
    fs::create_directory(dir / "SUB");
    const RunResult r = RunAsNobody({"/U", "/S"}, dir.Path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(" ERROR - Cannot save file!"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT"), old);
}

// Directories another user may not read add nothing, as the reading user
// sees the tree, and batch mode says in one line how many there were and
// where the first was; the status stays 0.
TEST(Faults, UnreadableDirectoriesAddNothingAndTheWalkGoesOn) {
    if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    ScratchDir dir;
    chmod(dir.Path().c_str(), 0777);
    fs::create_directories(dir / "A/locked/deep");
    fs::create_directories(dir / "A/open");
    MakeFile(dir.Path(), "A/locked/deep/big", 1 << 20);
    MakeFile(dir.Path(), "A/open/small", 100);
    fs::create_directories(dir / "B");
    MakeFile(dir.Path(), "B/file", 100);
    chmod((dir / "A/locked").c_str(), 0000);
    const RunResult reference = RunQuentar({"/U", "/S"}, dir.Path());  // root reads everything
    ASSERT_EQ(reference.status, 0);
    EXPECT_EQ(reference.err, "");
    const Table asRoot = SavedTable(dir);
    fs::remove(dir / "DIRSIZE.DAT");

    const RunResult r = RunAsNobody({"/U", "/S"}, dir.Path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "quentar: " + dir.Path() +
                         ": 1 directory could not be read (no permission) and added nothing; the first: A/locked\n");
    const Table t = SavedTable(dir);
    ASSERT_EQ(t.count, 2);
    ASSERT_EQ(asRoot.count, 2);
    // A (records sorted by name) holds the small file only; B is the same either way.
    EXPECT_LT(t.records[0].size[0], asRoot.records[0].size[0]);
    EXPECT_GE(t.records[0].size[0], 0);
    EXPECT_EQ(t.records[1].size[0], asRoot.records[1].size[0]);

    // Two of them, one a directory that may be listed but not searched.
    chmod((dir / "B").c_str(), 0444);
    const RunResult two = RunAsNobody({"/U", "/S"}, dir.Path());
    chmod((dir / "B").c_str(), 0755);
    EXPECT_EQ(two.status, 0) << two.err;
    EXPECT_NE(two.err.find(": 2 directories could not be read (no permission) and added nothing; the first: "),
              std::string::npos)
        << two.err;
    EXPECT_EQ(std::count(two.err.begin(), two.err.end(), '\n'), 1) << two.err;
}

// An Update that cannot list the watched directory, or read it to its
// end, is a failure, not an empty directory: said on standard error with
// status 2, and the save is left out, so that the file keeps every
// measurement it held; the report is still written.
TEST(Faults, AnUpdateThatCannotListTheDirectoryFailsAndSavesNothing) {
    if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    // The leak checker cannot work under strace's ptrace.
    const std::string traced = AsanOptionsWith("detect_leaks=0");
    const struct {
        const char* what;
        mode_t mode;
        std::vector<std::string> command;  // run in the directory
        std::vector<std::string> env;
        std::string reason;
    } cases[] = {
        {"a directory the user may enter but not read", 0333,
         {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", QuentarForAllUsers()}, {},
         "Cannot read the directory: Permission denied."},
        // The listing is the first to open the directory.
        {"no descriptor left for the listing", 0777,
         {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", ".", "-e", "trace=openat", "-e",
          "inject=openat:error=EMFILE:when=1", QUENTAR_BIN},
         {traced}, "Cannot read the directory: Too many open files."},
        // The listing is the first to read a directory.
        {"a read error part-way through the listing", 0777,
         {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=getdents64", "-e",
          "inject=getdents64:error=EIO:when=1", QUENTAR_BIN},
         {traced}, "Cannot read the directory: Input/output error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        fs::create_directory(dir / "SUB");
        ASSERT_EQ(RunQuentar({"/U", "/S"}, dir.Path()).status, 0);
        const std::string saved = ReadAll(dir / "DIRSIZE.DAT");
        chmod(dir.Path().c_str(), c.mode);
        std::vector<std::string> args(c.command.begin() + 1, c.command.end());
        args.insert(args.end(), {"/U", "/S", "/F=r.txt"});
        const RunResult r = quentar::testing::Run(c.command[0], args, dir.Path(), c.env);
        chmod(dir.Path().c_str(), 0755);
        EXPECT_EQ(r.status, 2);
        // strace says how it resolved ".", on a line of its own.
        std::string err = r.err;
        if (err.rfind("/usr/bin/strace: ", 0) == 0) err.erase(0, err.find('\n') + 1);
        EXPECT_EQ(err, "quentar: " + dir.Path() + ": Update failed: " + c.reason + "\nquentar: " + dir.Path() +
                             "/DIRSIZE.DAT: not saved, as the Update failed; the file keeps its measurements\n");
        EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT"), saved);
        EXPECT_NE(ReadAll(dir / "r.txt").find("\nSUB "), std::string::npos);
    }
}

// ASAN_OPTIONS for a program run under strace: the leak checker cannot
// work under ptrace.
std::string TracedAsanOptions() { return AsanOptionsWith("detect_leaks=0"); }

// The first CPU this process may run on, for taskset.
std::string FirstAllowedCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
    return "0";
}

// How many times `quentar /U /S` makes system call `call` in `dir`, on the
// one CPU that FirstAllowedCpu names.
int CountCalls(const std::string& call, const std::string& dir) {
    ScratchDir traces;
    const std::string log = traces / "log";
    quentar::testing::Run("/usr/bin/taskset",
                          {"-c", FirstAllowedCpu(), "/usr/bin/strace", "-f", "-qq", "-o", log, "-e", "trace=" + call,
                           QUENTAR_BIN, "/U", "/S"},
                          dir, {TracedAsanOptions()});
    const std::string text = ReadAll(log);
    int calls = 0;
    for (size_t at = 0; (at = text.find(call + "(", at)) != std::string::npos; at += call.size()) ++calls;
    return calls;
}

// Runs `quentar /U /S` in `dir` (no DIRSIZE.DAT beforehand) with `error`
// injected at the `n`th call of `call` of every thread (strace counts each
// thread's calls apart), the whole program on one CPU when `oneCpu`, and
// checks what it saved against `reference`: each directory's true size or
// ERROR (counted in `errors`), never a smaller size, none missing; a run
// that fails saves nothing.
void ExpectTrueSizeOrError(const ScratchDir& dir, const Table& reference, const std::string& call,
                           const char* error, int n, bool oneCpu, int& errors) {
    SCOPED_TRACE(::testing::Message() << call << " " << error << " at call " << n << (oneCpu ? ", one CPU" : ""));
    fs::remove(dir / "DIRSIZE.DAT");
    // taskset goes before strace, so that only the program's calls are counted.
    std::vector<std::string> args;
    if (oneCpu) args = {"-c", FirstAllowedCpu(), "/usr/bin/strace"};
    args.insert(args.end(), {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                             "inject=" + call + ":error=" + error + ":when=" + std::to_string(n), QUENTAR_BIN,
                             "/U", "/S"});
    const RunResult r = quentar::testing::Run(oneCpu ? "/usr/bin/taskset" : "/usr/bin/strace", args, dir.Path(),
                                              {TracedAsanOptions()});
    if (!Exists(dir / "DIRSIZE.DAT")) {
        EXPECT_NE(r.status, 0) << "nothing saved, yet a success: " << r.err;
        return;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    const Table t = SavedTable(dir);
    ASSERT_EQ(t.count, reference.count) << "a directory is missing";
    int failed = 0;
    for (int i = 0; i < t.count; ++i) {
        EXPECT_EQ(t.records[i].name, reference.records[i].name);
        const int32_t got = t.records[i].size[0];
        if (got == -2) ++failed;
        else EXPECT_EQ(got, reference.records[i].size[0]) << t.records[i].name;
    }
    // Each directory that stands as ERROR is told on standard error.
    size_t told = 0;
    for (size_t at = 0; (at = r.err.find("quentar: " + dir.Path() + ": ", at)) != std::string::npos; ++at) ++told;
    EXPECT_EQ(told, static_cast<size_t>(failed)) << r.err;
    errors += failed;
}

// An error injected at any one call of the walk's system calls: on one
// CPU (the reference walk on the program's one thread) every call in turn,
// on all CPUs each worker's first calls. Each directory's saved size is its
// true size or ERROR, never a smaller size, and none is missing; a run that
// fails saves nothing.
TEST(Faults, AnErrorAtAnyCallOfTheWalkGivesTheTrueSizeOrError) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    ScratchDir dir;
    MakeFile(dir.Path(), "A/f", 5000);
    MakeFile(dir.Path(), "A/sub/g", 100);
    MakeFile(dir.Path(), "A/sub/deeper/h", 1);
    MakeFile(dir.Path(), "A/other/i", 3000);
    MakeFile(dir.Path(), "B/j", 10);
    fs::create_directories(dir / "C/empty");
    MakeFile(dir.Path(), "top", 10);
    ASSERT_EQ(RunQuentar({"/U", "/S"}, dir.Path()).status, 0);
    const Table reference = SavedTable(dir);
    ASSERT_EQ(reference.count, 3);
    for (const std::string call : {"getdents64", "openat", "openat2", "statx", "newfstatat"}) {
        const int calls = CountCalls(call, dir.Path());
        for (const char* error : {"EIO", "ENOMEM"}) {
            int errors = 0;
            for (int n = 1; n <= calls + 1; ++n) ExpectTrueSizeOrError(dir, reference, call, error, n, true, errors);
            for (int n = 1; n <= std::min(calls, 4); ++n)
                ExpectTrueSizeOrError(dir, reference, call, error, n, false, errors);
            // The injection reached the walk, and the walk said so.
            EXPECT_GT(errors, 0) << call << " " << error;
        }
    }
}

// The same in a directory large enough that its look-ups are shared among
// the workers, at calls spread over all of them.
TEST(Faults, AnErrorAtALookUpOfALargeDirectoryGivesTheTrueSizeOrError) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    ScratchDir dir;
    for (int i = 0; i < 2000; ++i) MakeFile(dir.Path(), "A/many/f" + std::to_string(i), i);
    MakeFile(dir.Path(), "B/j", 10);
    ASSERT_EQ(RunQuentar({"/U", "/S"}, dir.Path()).status, 0);
    const Table reference = SavedTable(dir);
    ASSERT_EQ(reference.count, 2);
    const int calls = CountCalls("newfstatat", dir.Path());
    ASSERT_GT(calls, 2000);
    int errors = 0;
    for (int n = 1; n <= calls; n += calls / 29 + 1)
        ExpectTrueSizeOrError(dir, reference, "newfstatat", "EIO", n, false, errors);
    EXPECT_GT(errors, 0);
}

// One descriptor free beyond the standard streams and the lock is enough:
// each directory below a subtree's top is then opened by its path, and the
// sizes are those of an unlimited run. With none free the listing cannot
// start, and the Update fails as a whole (status 2, the file kept).
TEST(Faults, OneFreeDescriptorMeasuresInFullAndNoneFailsTheUpdate) {
    ScratchDir dir;
    for (const char* d : {"A", "B", "C"}) MakeFile(dir.Path(), std::string(d) + "/sub/f", 100);
    MakeFile(dir.Path(), "A/sub/deeper/still/g", 5000);
    MakeFile(dir.Path(), "A/sub/other/h", 1);
    MakeFile(dir.Path(), "B/file", 3000);
    fs::create_directories(dir / "E");
    ASSERT_EQ(RunQuentar({"/U", "/S"}, dir.Path()).status, 0);
    const std::string reference = ReadAll(dir / "DIRSIZE.DAT");
    for (const char* limit : {"5", "4"}) {
        SCOPED_TRACE(limit);
        // Only the standard streams go with it, whatever the test runner left open.
        const std::string command =
            std::string("for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done; ulimit -n ") +
            limit + " && exec " + QUENTAR_BIN + " /U /S";
        fs::remove(dir / "DIRSIZE.DAT");
        if (std::string(limit) == "4") WriteAll(dir / "DIRSIZE.DAT", reference);
        const RunResult r = quentar::testing::Run("/bin/bash", {"-c", command}, dir.Path());
        if (std::string(limit) == "5") {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            // The same day: the same bytes as the unlimited run.
            EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT"), reference);
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "quentar: " + dir.Path() + ": Update failed: Cannot read the directory: Too many open files.\n"
                             "quentar: " + dir.Path() +
                             "/DIRSIZE.DAT: not saved, as the Update failed; the file keeps its measurements\n");
            EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT"), reference);
        }
    }
}

// An error inside a subtree (a lasting I/O error reading it, a stale
// handle when the listing looks it up, a failed open) makes that
// subdirectory ERROR, with its own line on standard error, and the Update
// goes on: history aged, date stamped, status 0, also when it strikes the
// only subdirectory or every one.
TEST(Faults, AnErrorInsideEverySubtreeMakesEachAnErrorAndTheUpdateGoesOn) {
    if (!HaveStrace()) GTEST_SKIP() << "needs strace";
    const struct {
        const char* call;
        const char* error;
        const char* reason;
    } faults[] = {
        {"getdents64", "EIO", "Input/output error"},
        {"statx", "ESTALE", "Stale file handle"},
        {"openat", "EIO", "Input/output error"},
    };
    const std::vector<std::vector<std::string>> trees = {{"A"}, {"A", "B", "C"}};
    for (const auto& f : faults) {
        for (const auto& names : trees) {
            SCOPED_TRACE(::testing::Message() << f.call << " " << f.error << ", " << names.size() << " subdirectories");
            ScratchDir dir;
            for (const std::string& name : names) MakeFile(dir.Path(), name + "/sub/f", 5000);
            ASSERT_EQ(RunQuentar({"/U", "/S"}, dir.Path()).status, 0);
            const Table before = SavedTable(dir);
            ASSERT_EQ(before.count, static_cast<int>(names.size()));
            // The fault strikes every call that touches one of the subdirectories.
            std::vector<std::string> args = {"-f", "-qq", "-o", "/dev/null"};
            for (const std::string& name : names) args.insert(args.end(), {"-P", name});
            args.insert(args.end(), {"-e", std::string("trace=") + f.call, "-e",
                                     std::string("inject=") + f.call + ":error=" + f.error, QUENTAR_BIN, "/U", "/S"});
            const RunResult r = quentar::testing::Run("/usr/bin/strace", args, dir.Path(), {TracedAsanOptions()});
            EXPECT_EQ(r.status, 0) << r.err;
            // strace says how it resolved each path, on lines of its own.
            std::string err = r.err;
            while (err.rfind("/usr/bin/strace: ", 0) == 0) err.erase(0, err.find('\n') + 1);
            std::string expected;
            for (const std::string& name : names) {
                const std::string line = "quentar: " + dir.Path() + ": Cannot read " + name + ": " + f.reason + ".\n";
                EXPECT_NE(err.find(line), std::string::npos) << err;
                expected += line;
            }
            EXPECT_EQ(err.size(), expected.size()) << err;
            const Table t = SavedTable(dir);
            ASSERT_EQ(t.count, before.count);
            EXPECT_EQ(t.dated, 2);  // today's stamp in front of the last one
            for (int i = 0; i < t.count; ++i) {
                EXPECT_EQ(t.records[i].size[0], -2) << t.records[i].name;
                EXPECT_EQ(t.records[i].size[1], before.records[i].size[0]) << t.records[i].name;
            }
        }
    }
}

// On a kernel without statx and openat2 (both made to fail with ENOSYS),
// a bind mount of the tree's own device is still found and passed over,
// in the listing and below it.
TEST(Faults, WithoutStatxBindMountsAreStillPassedOver) {
    if (geteuid() != 0 || !HaveStrace()) GTEST_SKIP() << "needs root (to mount) and strace";
    ScratchDir dir;
    MakeFile(dir.Path(), "A/own", 100);
    fs::create_directories(dir / "A/bound");
    fs::create_directories(dir / "B");
    MakeFile(dir.Path(), "outside/big", 100u << 20);
    if (mount((dir / "outside").c_str(), (dir / "A/bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
    if (mount((dir / "outside").c_str(), (dir / "B").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        umount2((dir / "A/bound").c_str(), MNT_DETACH);
        GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
    }
    // The reference: the program as it runs on this kernel.
    const RunResult plain = RunQuentar({"/U", "/S"}, dir.Path());
    const std::string reference = ReadAll(dir / "DIRSIZE.DAT");
    fs::remove(dir / "DIRSIZE.DAT");
    const RunResult r = quentar::testing::Run("/usr/bin/strace",
                            {"-f", "-qq", "-o", "/dev/null", "-e", "trace=statx,openat2", "-e",
                             "inject=statx,openat2:error=ENOSYS", QUENTAR_BIN, "/U", "/S"},
                            dir.Path(), {TracedAsanOptions()});
    umount2((dir / "B").c_str(), MNT_DETACH);
    umount2((dir / "A/bound").c_str(), MNT_DETACH);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(r.status, 0) << r.err;
    const Table t = ParseTable(reference);
    std::vector<std::string> names;
    for (const Record& rec : t.records) names.push_back(rec.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "outside"}));
    ASSERT_FALSE(t.records.empty());
    EXPECT_LT(t.records[0].size[0], 1024);  // A's own file, nothing of the mount below it
    EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT"), reference);
}

TEST(Faults, TreeChangingDuringTheWalkNeitherCrashesNorFails) {
    ScratchDir dir;
    fs::create_directories(dir / "busy");
    for (int i = 0; i < 50; ++i) fs::create_directories(dir / Numbered("busy/d", i));
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int n = 0; !stop; ++n) {
            const std::string d = dir / Numbered("busy/d", n % 50);
            std::error_code ec;
            fs::create_directories(d + "/x/y", ec);
            MakeFile(d, Numbered("x/y/f", n % 7), 5000);
            fs::remove_all(d + "/x", ec);
        }
    });
    for (int run = 0; run < 5; ++run) {
        const RunResult r = RunQuentar({"/U", "/S"}, dir.Path());
        EXPECT_EQ(r.status, 0) << r.err;
    }
    stop = true;
    churn.join();
    const Table t = SavedTable(dir);
    ASSERT_EQ(t.count, 1);
    EXPECT_GE(t.records[0].size[0], 0);
}

TEST(Faults, StrangeTreesGiveAConsistentTable) {
    ScratchDir dir;
    // A link loop and a link to a large file.
    fs::create_directories(dir / "links");
    fs::create_directory_symlink("..", dir / "links/up");
    fs::create_directory_symlink(".", dir / "links/self");
    MakeFile(dir.Path(), "bigfile", 100 << 20);
    fs::create_symlink(dir / "bigfile", dir / "links/big");
    // Names that no record can hold as they are.
    const std::vector<std::string> odd = {"tab\there", "esc\x1b[31mred", "caf\xc3\xa9", "bad\xff\xfe",
                                          std::string(255, 'n'), "twenty-eight-characters-long"};
    for (const std::string& name : odd) fs::create_directory(dir / name);
    // 700 levels deep, an empty file at the bottom.
    MakeChain(dir.Path(), "deep", 700, "level", 0);

    for (int run = 0; run < 2; ++run) {
        const RunResult r = RunQuentar({"/U", "/S"}, dir.Path());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const Table t = SavedTable(dir);
    EXPECT_EQ(t.count, 2 + static_cast<int>(odd.size()));
    EXPECT_EQ(t.dated, 2);
    std::vector<std::string> names;
    for (const Record& rec : t.records) {
        EXPECT_LE(rec.name.size(), 12u);
        for (unsigned char c : rec.name) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << rec.name;
        // Every directory was measured twice: its history continued.
        EXPECT_GE(rec.size[1], 0) << rec.name;
        if (rec.name == "links") {
            EXPECT_LT(rec.size[0], 1024) << "a link to a large file counts as the link";
        }
        if (rec.name == "deep") {
            EXPECT_GT(rec.size[0], 0) << "the empty file 700 levels down counts one cluster";
        }
        names.push_back(rec.name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "short names are unique";
}

TEST(Faults, ManySubdirectoriesNeverOverflowTheTable) {
    ScratchDir dir;
    for (int i = 0; i < 300; ++i) fs::create_directory(dir / Numbered("D", i));
    for (int run = 0; run < 2; ++run) {
        const RunResult r = RunQuentar({"/U", "/S"}, dir.Path());
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string image = ReadAll(dir / "DIRSIZE.DAT");
        const Table t = ParseTable(image);
        EXPECT_LE(t.count, 255);
        EXPECT_GT(t.count, 0);
        EXPECT_EQ(image.size(), 37u * (t.count + 1));
    }
}

TEST(Faults, OverlappingBatchRunsKeepBothUpdates) {
    ScratchDir dir;
    for (int i = 0; i < 20; ++i) {
        const std::string inner = dir / Numbered("S", i) + "/inner";
        fs::create_directories(inner);
        for (int j = 0; j < 50; ++j) MakeFile(inner, std::to_string(j), 10);
    }
    auto first = std::async(std::launch::async, [&] { return RunQuentar({"/U", "/S"}, dir.Path()); });
    auto second = std::async(std::launch::async, [&] { return RunQuentar({"/U", "/S"}, dir.Path()); });
    EXPECT_EQ(first.get().status, 0);
    EXPECT_EQ(second.get().status, 0);
    const Table t = SavedTable(dir);
    EXPECT_EQ(t.dated, 2) << "both Updates are in the history";
    ASSERT_EQ(t.count, 20);
    for (const Record& rec : t.records) EXPECT_EQ(rec.size[0], rec.size[1]) << rec.name;
}

}  // namespace
