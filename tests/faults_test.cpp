// Faults met by the real program on a real file system: permissions,
// ordinary users, trees that change underneath it, strange names and
// overlapping runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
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
    std::vector<std::string> all = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", QUENTAR_BIN};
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
    const Table asRoot = SavedTable(dir);
    fs::remove(dir / "DIRSIZE.DAT");

    const RunResult r = RunAsNobody({"/U", "/S"}, dir.Path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Table t = SavedTable(dir);
    ASSERT_EQ(t.count, 2);
    ASSERT_EQ(asRoot.count, 2);
    // A (records sorted by name) holds the small file only; B is the same either way.
    EXPECT_LT(t.records[0].size[0], asRoot.records[0].size[0]);
    EXPECT_GE(t.records[0].size[0], 0);
    EXPECT_EQ(t.records[1].size[0], asRoot.records[1].size[0]);
}

// An Update that cannot list the watched directory, or read it to its
// end, is a failure, not an empty directory: said on standard error with
// status 2, and the save is left out, so that the file keeps every
// measurement it held; the report is still written.
TEST(Faults, AnUpdateThatCannotListTheDirectoryFailsAndSavesNothing) {
    if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    // The leak checker cannot work under strace's ptrace.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string traced =
        std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
    const struct {
        const char* what;
        mode_t mode;
        std::vector<std::string> command;  // run in the directory
        std::vector<std::string> env;
        std::string reason;
    } cases[] = {
        {"a directory the user may enter but not read", 0333,
         {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", QUENTAR_BIN}, {},
         "Cannot read the directory: Permission denied."},
        // The listing is the first to open the directory.
        {"no descriptor left for the listing", 0777,
         {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", ".", "-e", "trace=openat", "-e",
          "inject=openat:error=EMFILE:when=1", QUENTAR_BIN},
         {traced}, "Too many open files - cannot read the directory tree."},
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
