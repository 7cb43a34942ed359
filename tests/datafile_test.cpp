// The data file and the report file against the real program on a real
// file system, run by root and by an ordinary user in a directory anyone
// may write to: what another user puts in DIRSIZE.DAT's place is neither
// read nor replaced, a replaced file keeps what its owner gave it, a file
// that could not be read is never saved over, the report never replaces
// the data file, and nothing waits forever.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/run.h"
#include "table/dirtable.h"
#include "table/load.h"

using namespace quentar::testing;
namespace fs = std::filesystem;

namespace {

constexpr uid_t Nobody = 65534;

struct Runner {
    const char* who;
    bool root;
    uid_t uid() const { return root ? 0 : Nobody; }
    uid_t other() const { return root ? Nobody : 0; }
};

// What a case sees: the watched directory and who runs the program.
struct Scene {
    const ScratchDir& dir;
    const Runner& runner;
    std::string data() const { return dir / "DIRSIZE.DAT"; }
};

// A data file of three dated measurements of the one subdirectory "A".
std::string History() {
    std::string image(37 * 2, '\0');
    image[0] = 1;
    image[10] = 2;
    const unsigned char dates[3][4] = {{125, 0, 22, 9}, {125, 0, 21, 9}, {125, 0, 20, 9}};
    for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 4; ++b) image[13 + 4 * k + b] = static_cast<char>(dates[k][b]);
    image[37] = 'A';
    for (int k = 0; k < 3; ++k) image[37 + 13 + 4 * k] = static_cast<char>(4 * (k + 1));
    return image;
}

void Own(const std::string& path, uid_t uid, mode_t mode) {
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void PutHistory(const Scene& s, uid_t owner, mode_t mode) {
    WriteAll(s.data(), History());
    Own(s.data(), owner, mode);
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::set<std::string> Entries(const ScratchDir& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.Path())) names.insert(entry.path().filename());
    return names;
}

struct Case {
    const char* what;
    std::function<void(const Scene&)> prepare;
    std::vector<std::string> tools;  // run in front of the program (strace, faketime)
    std::vector<std::string> args;
    const char* umask;
    int status[2];       // as root, as the ordinary user
    // Standard error without its "quentar: " and line feed ("" for nothing
    // at all); "@" stands for the directory's full path, in args and tools too.
    std::string err[2];
    std::function<void(const Scene&, const RunResult&)> check;
};

// The program run by `runner` in the scene's directory under `umask`, the
// tools in front; ended after 30 s at the latest (status 124 then). A
// faked clock (FakeTime's env words) goes right before the program, so that
// the program is the first process with faketime's library and the one that
// makes and removes the library's shared state, as the user it runs as.
RunResult RunCase(const Scene& s, const Case& c) {
    const bool fakeClock = !c.tools.empty() && c.tools[0] == "/usr/bin/env";
    std::vector<std::string> args = {"30"};
    if (!fakeClock) args.insert(args.end(), c.tools.begin(), c.tools.end());
    if (!s.runner.root) args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    args.insert(args.end(), {"/bin/sh", "-c", std::string("umask ") + c.umask + " && exec \"$0\" \"$@\""});
    if (fakeClock) args.insert(args.end(), c.tools.begin(), c.tools.end());
    args.push_back(QuentarForAllUsers());
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The leak checker cannot work under strace's ptrace.
    const bool traced = !c.tools.empty() && c.tools[0].ends_with("strace");
    return Run("/usr/bin/timeout", args, s.dir.Path(),
               {AsanOptionsWith(std::string("verify_asan_link_order=0") + (traced ? ":detect_leaks=0" : ""))});
}

// safe/link, root's link to the data file in a directory of root's that
// nobody else may write to: a way to the file that is followed.
void MakeSafeLink(const Scene& s) {
    ASSERT_EQ(mkdir((s.dir / "safe").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../DIRSIZE.DAT", (s.dir / "safe/link").c_str()), 0);
}

// The report of the one record "A", with a line feed alone at each end.
void ExpectUnixReport(const std::string& text) {
    EXPECT_EQ(text.rfind("Directory      ", 0), 0u) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_NE(text.find("\nA   "), std::string::npos) << text;
}

std::vector<Case> AllCases() {
    std::vector<Case> cases = {
    {"a link to a root-only file is neither read nor replaced",
     [](const Scene& s) {
         // A root-only file that would load as a table of one record, "SECRET".
         std::string secret = History();
         secret.replace(37, 6, "SECRET");
         WriteAll(s.dir / "secret", secret);
         Own(s.dir / "secret", 0, 0600);
         ASSERT_EQ(symlink("secret", s.data().c_str()), 0);
     },
     {}, {"/U", "/S", "/F=report.txt"}, "022", {2, 2},
     {"@/DIRSIZE.DAT: ERROR - Cannot save file! (DIRSIZE.DAT is a symbolic link)",
      "@/DIRSIZE.DAT: ERROR - Cannot save file! (DIRSIZE.DAT is a symbolic link)"},
     [](const Scene& s, const RunResult&) {
         EXPECT_EQ(fs::read_symlink(s.data()), "secret");
         EXPECT_EQ(ReadAll(s.dir / "secret").substr(37, 6), "SECRET");
         // The report shows the fresh measurement of an empty table: nothing was read.
         const std::string report = ReadAll(s.dir / "report.txt");
         EXPECT_EQ(report.find("SECRET"), std::string::npos) << report;
         ExpectUnixReport(report);
         EXPECT_EQ(Entries(s.dir), (std::set<std::string>{"A", "DIRSIZE.DAT", "report.txt", "secret"}));
     }},
    {"a dangling link gives the same reason",
     [](const Scene& s) { ASSERT_EQ(symlink("no-such-file", s.data().c_str()), 0); },
     {}, {"/S"}, "022", {2, 2},
     {"@/DIRSIZE.DAT: ERROR - Cannot save file! (DIRSIZE.DAT is a symbolic link)",
      "@/DIRSIZE.DAT: ERROR - Cannot save file! (DIRSIZE.DAT is a symbolic link)"},
     [](const Scene& s, const RunResult&) {
         EXPECT_EQ(fs::read_symlink(s.data()), "no-such-file");
         EXPECT_FALSE(Exists(s.dir / "no-such-file"));
     }},
    {"a mode-6777 file keeps its read and write bits only",
     [](const Scene& s) { PutHistory(s, s.runner.uid(), 06777); },
     {}, {"/U", "/S"}, "022", {0, 0}, {"", ""},
     [](const Scene& s, const RunResult&) {
         const struct stat st = StatOf(s.data());
         EXPECT_EQ(st.st_mode & 07777, 0666u);
         EXPECT_EQ(st.st_uid, s.runner.uid());
         EXPECT_NE(ReadAll(s.data()), History());
     }},
    {"another user's file: root keeps its owner, an ordinary user may not replace it",
     [](const Scene& s) { PutHistory(s, s.runner.other(), 0644); },
     {}, {"/U", "/S"}, "022", {0, 2}, {"", "@/DIRSIZE.DAT: ERROR - Cannot save file! (Permission denied)"},
     [](const Scene& s, const RunResult&) {
         const struct stat st = StatOf(s.data());
         EXPECT_EQ(st.st_uid, s.runner.other());
         EXPECT_EQ(st.st_gid, s.runner.other());
         EXPECT_EQ(st.st_mode & 07777, 0644u);
         EXPECT_EQ(ReadAll(s.data()) == History(), !s.runner.root);
     }},
    {"a new file honours umask 077",
     [](const Scene&) {},
     {}, {"/S"}, "077", {0, 0}, {"", ""},
     [](const Scene& s, const RunResult&) {
         const struct stat st = StatOf(s.data());
         EXPECT_EQ(st.st_mode & 07777, 0600u);
         EXPECT_EQ(st.st_uid, s.runner.uid());
     }},
    {"a read error while loading leaves the file byte-identical",
     [](const Scene& s) { PutHistory(s, s.runner.uid(), 0644); },
     {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", "@/DIRSIZE.DAT", "-e", "trace=read", "-e",
      "inject=read:error=EIO"},
     {"/U", "/S"}, "022", {2, 2},
     {"@/DIRSIZE.DAT: ERROR - Cannot save file! (DIRSIZE.DAT could not be read: Input/output error)",
      "@/DIRSIZE.DAT: ERROR - Cannot save file! (DIRSIZE.DAT could not be read: Input/output error)"},
     [](const Scene& s, const RunResult&) { EXPECT_EQ(ReadAll(s.data()), History()); }},
    {"a read-only data file is not the report file either, even for root",
     [](const Scene& s) { PutHistory(s, s.runner.uid(), 0444); },
     {}, {"/U", "/F=./A/../DIRSIZE.DAT"}, "022", {2, 2},
     {"@/./A/../DIRSIZE.DAT: cannot write the report: it is the data file DIRSIZE.DAT",
      "@/./A/../DIRSIZE.DAT: cannot write the report: Permission denied"},
     [](const Scene& s, const RunResult&) { EXPECT_EQ(ReadAll(s.data()), History()); }},
    {"a FIFO without a reader fails at once",
     [](const Scene& s) {
         ASSERT_EQ(mkfifo((s.dir / "fifo").c_str(), 0666), 0);
         ASSERT_EQ(chmod((s.dir / "fifo").c_str(), 0666), 0);
     },
     {}, {"/F=fifo"}, "022", {2, 2},
     {"@/fifo: cannot write the report: no process is reading from this FIFO",
      "@/fifo: cannot write the report: no process is reading from this FIFO"}, nullptr},
    // The pipe is the test's (root's): the ordinary user could not open it
    // again, and the report goes through the descriptor the program holds.
    {"a report to standard output, a pipe with a reader, is written",
     [](const Scene& s) { PutHistory(s, s.runner.uid(), 0644); },
     {}, {"/F=/dev/stdout"}, "022", {0, 0}, {"", ""},
     [](const Scene&, const RunResult& r) { ExpectUnixReport(r.out); }},
    {"a report alone from a linked data file says why it holds no history",
     [](const Scene& s) { ASSERT_EQ(symlink("/etc/shadow", s.data().c_str()), 0); },
     {}, {"/F=r.txt"}, "022", {0, 0},
     {"@/DIRSIZE.DAT: DIRSIZE.DAT is a symbolic link; the report holds none of its measurements",
      "@/DIRSIZE.DAT: DIRSIZE.DAT is a symbolic link; the report holds none of its measurements"},
     [](const Scene& s, const RunResult&) { EXPECT_EQ(ReadAll(s.dir / "r.txt").find("A "), std::string::npos); }},
    // Even a link that root made is not followed here: anyone may write
    // to the directory that holds it.
    {"a report-file link that another user planted is not followed",
     [](const Scene& s) {
         WriteAll(s.dir / "victim", History());
         Own(s.dir / "victim", s.runner.uid(), 0644);
         ASSERT_EQ(symlink("victim", (s.dir / "report.txt").c_str()), 0);
         ASSERT_EQ(lchown((s.dir / "report.txt").c_str(), s.runner.other(), s.runner.other()), 0);
     },
     {}, {"/U", "/F=report.txt"}, "022", {2, 2},
     {"@/report.txt: ERROR - report.txt is a symbolic link that another user made",
      "@/report.txt: ERROR - report.txt is a symbolic link in a directory that other users can write to"},
     [](const Scene& s, const RunResult&) { EXPECT_EQ(ReadAll(s.dir / "victim"), History()); }},
    };
    // A damaged file is left as it is for the user to remove or restore: a
    // save refuses it, a report alone says it holds none of its history.
    const struct {
        const char* what;
        std::string image;
        std::string damage;
    } damaged[] = {
        {"7 bytes", History().substr(0, 7), "it holds 7 bytes, less than its 37-byte header"},
        {"100 bytes", History() + std::string(25, '\0') + "x", "its size, 100 bytes, does not fit its count of 1"},
    };
    for (const auto& d : damaged) {
        const std::string image = d.image;
        const std::string save = "@/DIRSIZE.DAT: ERROR - Cannot save file! (DIRSIZE.DAT is damaged: " + d.damage +
                                 "; it must be removed or restored)";
        const std::string report = "@/DIRSIZE.DAT: DIRSIZE.DAT is damaged: " + d.damage +
                                   "; it must be removed or restored; the report holds none of its measurements";
        auto prepare = [image](const Scene& s) {
            WriteAll(s.data(), image);
            Own(s.data(), s.runner.uid(), 0644);
        };
        auto unchanged = [image](const Scene& s, const RunResult&) { EXPECT_EQ(ReadAll(s.data()), image); };
        cases.push_back({"a damaged file is not saved over", prepare, {}, {"/U", "/S"}, "022", {2, 2}, {save, save},
                         unchanged});
        cases.push_back({"a report from a damaged file holds an empty table and says so", prepare, {}, {"/F=r.txt"},
                         "022", {0, 0}, {report, report}, [unchanged](const Scene& s, const RunResult& r) {
                             unchanged(s, r);
                             const std::string text = ReadAll(s.dir / "r.txt");
                             EXPECT_EQ(text, "Directory   \n" + std::string(78, '=') + "\n");
                         }});
    }
    // Dates after today are not damage: the file loads and the Update goes
    // on from it as from any other. (The clock is fixed without "@", which
    // stands for the directory here.)
    cases.push_back({"a file dated after today loads as it is",
                     [](const Scene& s) {
                         std::string future = History();
                         for (int k = 0; k < 3; ++k) future[13 + 4 * k] = static_cast<char>(200);  // 2100
                         WriteAll(s.data(), future);
                         Own(s.data(), s.runner.uid(), 0644);
                     },
                     FakeTime("2025-09-29 10:00:00"), {"/U", "/S"}, "022", {0, 0}, {"", ""},
                     [](const Scene& s, const RunResult&) {
                         const std::string saved = ReadAll(s.data());
                         ASSERT_EQ(saved.size(), 74u);
                         EXPECT_EQ(saved.substr(13, 8), std::string("\x7d\x00\x1d\x09\xc8\x00\x16\x09", 8))
                             << "today, then the newest of the file";
                         EXPECT_EQ(saved.substr(37, 2), std::string("A\0", 2));
                         EXPECT_EQ(saved[37 + 17], 4) << "the file's newest size, aged by one";
                     }});
    // The temporary file is never open to others, not even for a moment: it
    // is made 0600 and given its final mode before the rename.
    cases.push_back({"the temporary file is made with no access for others",
                     [](const Scene& s) { PutHistory(s, s.runner.uid(), 0644); },
                     {"/usr/bin/strace", "-f", "-qq", "-o", "@/trace", "-e", "trace=openat"}, {"/U", "/S"}, "000",
                     {0, 0}, {"", ""},
                     [](const Scene& s, const RunResult&) {
                         // Every file the run made, and the mode it was made with.
                         std::set<std::string> made;
                         const std::string trace = ReadAll(s.dir / "trace");
                         for (size_t at = 0; (at = trace.find("O_CREAT|O_EXCL", at)) != std::string::npos; ++at) {
                             const size_t start = trace.rfind("\"", trace.rfind("\"", at) - 1);
                             const size_t end = trace.find(" = ", at);
                             std::string call = trace.substr(start, end - start);
                             // The temporaries' random part.
                             if (const size_t mark = call.find(".~tmp-"); mark != std::string::npos)
                                 call = call.substr(0, mark + 6) + "x" + call.substr(mark + 22);
                             call.erase(call.find(", O_"), call.find(", 0") - call.find(", O_"));
                             made.insert(call);
                         }
                         EXPECT_EQ(made, (std::set<std::string>{"\".DIRSIZE.DAT.lock.~tmp-x\", 0600)",
                                                                "\".DIRSIZE.DAT.~tmp-x\", 0600)"}))
                             << trace;
                         EXPECT_EQ(StatOf(s.data()).st_mode & 07777, 0644u);
                         EXPECT_NE(ReadAll(s.data()), History());
                     }});
    // A file size limit makes the save fail with its reason, not end the
    // run by SIGXFSZ; the old file stays and no temporary is left.
    cases.push_back({"a file size limit of 0 fails the save with EFBIG",
                     [](const Scene& s) {
                         PutHistory(s, s.runner.uid(), 0644);
                         WriteAll(s.dir / "limit.sh", "ulimit -f 0 && exec \"$@\"\n");
                     },
                     {"/bin/sh", "@/limit.sh"}, {"/U", "/S"}, "022", {2, 2},
                     {"@/DIRSIZE.DAT: ERROR - Cannot save file! (File too large)",
                      "@/DIRSIZE.DAT: ERROR - Cannot save file! (File too large)"},
                     [](const Scene& s, const RunResult&) {
                         EXPECT_EQ(ReadAll(s.data()), History());
                         EXPECT_EQ(Entries(s.dir),
                                   (std::set<std::string>{"A", "DIRSIZE.DAT", "DIRSIZE.DAT.lock", "limit.sh"}));
                     }});
    // What a killed save or lock left behind goes with the next save: the
    // program's own hidden, marked temporaries, 0600, no longer than a
    // table, older than any save could take, of a writer. Everything else
    // beside the data file stays, backups of every name above all.
    cases.push_back({"only temporaries that a killed save or lock left are removed by the next",
                     [](const Scene& s) {
                         PutHistory(s, s.runner.uid(), 0644);
                         const std::string half = "half";
                         const struct {
                             const char* name;
                             bool otherUser;
                             mode_t mode;
                             std::string data;
                             bool old;
                         } files[] = {
                             {".DIRSIZE.DAT.~tmp-0123456789abcdef", false, 0600, half, true},
                             {".DIRSIZE.DAT.lock.~tmp-0123456789abcdef", false, 0600, "", true},
                             {".DIRSIZE.DAT.~tmp-00000000000000aa", false, 0600, half, false},  // in flight
                             {".DIRSIZE.DAT.~tmp-00000000000000bb", false, 0644, half, true},
                             {".DIRSIZE.DAT.~tmp-00000000000000cc", true, 0600, half, true},
                             {".DIRSIZE.DAT.~tmp-00000000000000DD", false, 0600, half, true},
                             {".DIRSIZE.DAT.~tmp-00000000000000dd", false, 0600, std::string(9473, 'x'), true},
                             {".DIRSIZE.DAT.~tmp-00000000000000dd0", false, 0600, half, true},
                             {"DIRSIZE.DAT.20261230", false, 0600, half, true},
                             {"DIRSIZE.DAT.12345678", false, 0600, half, true},
                             {"DIRSIZE.DAT.0badf00d", false, 0600, half, true},
                             {"DIRSIZE.DAT.bak", false, 0600, half, true},
                             {"DIRSIZE.DAT.1", false, 0600, half, true},
                             {"DIRSIZE.DAT.old", false, 0600, half, true},
                         };
                         for (const auto& f : files) {
                             const std::string path = s.dir / f.name;
                             WriteAll(path, f.data);
                             Own(path, f.otherUser ? 1001 : s.runner.uid(), f.mode);
                             if (f.old) {
                                 const struct timespec hourAgo[2] = {{time(nullptr) - 3600, 0},
                                                                     {time(nullptr) - 3600, 0}};
                                 ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), hourAgo, 0), 0);
                             }
                         }
                         // Other nodes of a temporary's name: a second name of
                         // the data file, a link, a FIFO.
                         ASSERT_EQ(link(s.data().c_str(), (s.dir / ".DIRSIZE.DAT.~tmp-00000000000000ee").c_str()), 0);
                         ASSERT_EQ(symlink("DIRSIZE.DAT.bak", (s.dir / ".DIRSIZE.DAT.~tmp-00000000000000ff").c_str()),
                                   0);
                         ASSERT_EQ(mkfifo((s.dir / ".DIRSIZE.DAT.~tmp-0000000000000aaa").c_str(), 0600), 0);
                     },
                     {}, {"/U", "/S"}, "022", {0, 0}, {"", ""},
                     [](const Scene& s, const RunResult&) {
                         EXPECT_EQ(Entries(s.dir),
                                   (std::set<std::string>{
                                       "A", "DIRSIZE.DAT", "DIRSIZE.DAT.lock", ".DIRSIZE.DAT.~tmp-00000000000000aa",
                                       ".DIRSIZE.DAT.~tmp-00000000000000bb", ".DIRSIZE.DAT.~tmp-00000000000000cc",
                                       ".DIRSIZE.DAT.~tmp-00000000000000DD", ".DIRSIZE.DAT.~tmp-00000000000000dd",
                                       ".DIRSIZE.DAT.~tmp-00000000000000dd0", ".DIRSIZE.DAT.~tmp-00000000000000ee",
                                       ".DIRSIZE.DAT.~tmp-00000000000000ff", ".DIRSIZE.DAT.~tmp-0000000000000aaa",
                                       "DIRSIZE.DAT.20261230", "DIRSIZE.DAT.12345678", "DIRSIZE.DAT.0badf00d",
                                       "DIRSIZE.DAT.bak", "DIRSIZE.DAT.1", "DIRSIZE.DAT.old"}));
                         EXPECT_EQ(ReadAll(s.dir / "DIRSIZE.DAT.20261230"), "half");
                         EXPECT_EQ(ReadAll(s.dir / ".DIRSIZE.DAT.~tmp-00000000000000ee"), History())
                             << "the old file's other name";
                     }});
    // An empty file is the empty table, as a missing one is, and a save
    // replaces it.
    cases.push_back({"a 0-byte data file is the empty table and /S replaces it",
                     [](const Scene& s) {
                         WriteAll(s.data(), "");
                         Own(s.data(), s.runner.uid(), 0644);
                     },
                     {}, {"/S"}, "022", {0, 0}, {"", ""},
                     [](const Scene& s, const RunResult&) {
                         std::string empty(37, '\0');
                         empty[10] = 2;
                         EXPECT_EQ(ReadAll(s.data()), empty);
                     }});
    // A node that is no regular file in the data file's place is never
    // read, replaced or saved over: the run says so and the node stays.
    for (const char* kind : {"FIFO", "device", "directory"}) {
        const std::string what = std::string("a ") + kind;
        const std::string save = "@/DIRSIZE.DAT: ERROR - Cannot save file! (DIRSIZE.DAT is " + what + ", not a data file)";
        const std::string report =
            "@/DIRSIZE.DAT: DIRSIZE.DAT is " + what + ", not a data file; the report holds none of its measurements";
        const std::string k = kind;
        auto prepare = [k](const Scene& s) {
            const int made = k == "FIFO"     ? mkfifo(s.data().c_str(), 0666)
                             : k == "device" ? mknod(s.data().c_str(), S_IFCHR | 0666, makedev(1, 3))  // null
                                             : mkdir(s.data().c_str(), 0777);
            ASSERT_EQ(made, 0);
            ASSERT_EQ(chmod(s.data().c_str(), 0666 | (k == "directory" ? 0111 : 0)), 0);
        };
        auto stays = [k](const Scene& s, const RunResult&) {
            const struct stat st = StatOf(s.data());
            EXPECT_TRUE(k == "FIFO" ? S_ISFIFO(st.st_mode) : k == "device" ? S_ISCHR(st.st_mode) : S_ISDIR(st.st_mode));
        };
        cases.push_back({"a node in the data file's place is neither read nor saved over", prepare, {}, {"/U", "/S"},
                         "022", {2, 2}, {save, save}, stays});
        cases.push_back({"a node in the data file's place is named when a report alone is made", prepare, {},
                         {"/F=r.txt"}, "022", {0, 0}, {report, report}, stays});
    }
    // A damaged file's message gives its real size, however large.
    cases.push_back({"a 1 TiB sparse damaged file is told by its real size",
                     [](const Scene& s) {
                         PutHistory(s, s.runner.uid(), 0644);
                         ASSERT_EQ(truncate(s.data().c_str(), off_t{1} << 40), 0);
                     },
                     {}, {"/U", "/S"}, "022", {2, 2},
                     {"@/DIRSIZE.DAT: ERROR - Cannot save file! (DIRSIZE.DAT is damaged: its size, 1099511627776 "
                      "bytes, does not fit its count of 1; it must be removed or restored)",
                      "@/DIRSIZE.DAT: ERROR - Cannot save file! (DIRSIZE.DAT is damaged: its size, 1099511627776 "
                      "bytes, does not fit its count of 1; it must be removed or restored)"},
                     [](const Scene& s, const RunResult&) {
                         EXPECT_EQ(StatOf(s.data()).st_size, off_t{1} << 40);
                     }});
    // The lock file is no report file either.
    cases.push_back({"the lock file is refused as the report file and stays empty",
                     [](const Scene& s) { PutHistory(s, s.runner.uid(), 0644); },
                     {}, {"/U", "/S", "/F=DIRSIZE.DAT.lock"}, "022", {2, 2},
                     {"@/DIRSIZE.DAT.lock: cannot write the report: it is the data file's lock file DIRSIZE.DAT.lock",
                      "@/DIRSIZE.DAT.lock: cannot write the report: it is the data file's lock file DIRSIZE.DAT.lock"},
                     [](const Scene& s, const RunResult&) {
                         EXPECT_EQ(StatOf(s.dir / "DIRSIZE.DAT.lock").st_size, 0);
                         EXPECT_NE(ReadAll(s.data()), History()) << "saved";
                     }});
    // A cron line that appends standard output (or error) to a log: the
    // report goes after what the log holds, by any name, and nothing is
    // emptied.
    const struct {
        const char* name;
        const char* script;
    } logs[] = {{"/dev/stdout", "exec \"$@\" >> log\n"}, {"log", "exec \"$@\" >> log\n"},
                {"/dev/stderr", "exec \"$@\" 2>> log\n"}};
    for (const auto& log : logs) {
        const std::string script = log.script;
        cases.push_back({"a report to the file standard output or error appends to keeps what it held",
                         [script](const Scene& s) {
                             PutHistory(s, s.runner.uid(), 0644);
                             WriteAll(s.dir / "log", "earlier line\n");
                             Own(s.dir / "log", s.runner.uid(), 0644);
                             WriteAll(s.dir / "append.sh", script);
                         },
                         {"/bin/sh", "@/append.sh"}, {std::string("/F=") + log.name}, "022", {0, 0}, {"", ""},
                         [](const Scene& s, const RunResult&) {
                             const std::string held = ReadAll(s.dir / "log");
                             ASSERT_EQ(held.rfind("earlier line\n", 0), 0u) << held;
                             ExpectUnixReport(held.substr(13));
                         }});
    }
    // No data file yet: refusing the report leaves no empty one behind,
    // which would load as a table without a sort method.
    for (const std::string name : {"DIRSIZE.DAT", "A/../DIRSIZE.DAT", "safe/link"}) {
        const std::string message = "@/" + name + ": cannot write the report: it is the data file DIRSIZE.DAT";
        cases.push_back({"a report file that would become the data file is refused and leaves no file",
                         [](const Scene& s) { MakeSafeLink(s); },
                         {}, {"/U", "/F=" + name}, "022", {2, 2}, {message, message},
                         [](const Scene& s, const RunResult&) {
                             EXPECT_EQ(Entries(s.dir), (std::set<std::string>{"A", "safe"}));
                         }});
    }
    // Every spelling of the data file, "@" standing for the directory's full path.
    for (const std::string name :
         {"DIRSIZE.DAT", "./DIRSIZE.DAT", "@/DIRSIZE.DAT", "safe/link", "hard", "A/../DIRSIZE.DAT"}) {
        const std::string message =
            (name[0] == '@' ? name : "@/" + name) + ": cannot write the report: it is the data file DIRSIZE.DAT";
        cases.push_back({"a report file that is the data file is refused, whatever name leads there",
                         [](const Scene& s) {
                             PutHistory(s, s.runner.uid(), 0644);
                             MakeSafeLink(s);
                             ASSERT_EQ(link(s.data().c_str(), (s.dir / "hard").c_str()), 0);
                         },
                         {}, {"/U", "/f=" + name}, "022", {2, 2}, {message, message},
                         [](const Scene& s, const RunResult&) { EXPECT_EQ(ReadAll(s.data()), History()); }});
    }
    return cases;
}

void Expand(std::string& text, const ScratchDir& dir) {
    if (const size_t at = text.find('@'); at != std::string::npos) text.replace(at, 1, dir.Path());
}

const Runner Runners[] = {{"root", true}, {"nobody", false}};

// A directory anyone may write to, holding the subdirectory "A".
void MakeWatched(const ScratchDir& dir) {
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir / "A").c_str(), 0777), 0);
}

// Run the case in the prepared scene and check its status, its standard
// error and what its own check looks at.
void RunAndCheck(Case c, const Scene& scene) {
    for (std::vector<std::string>* list : {&c.args, &c.tools})
        for (std::string& arg : *list) Expand(arg, scene.dir);
    const int who = scene.runner.root ? 0 : 1;
    Expand(c.err[who], scene.dir);
    const RunResult r = RunCase(scene, c);
    EXPECT_EQ(r.status, c.status[who]) << r.err;
    EXPECT_EQ(r.err, c.err[who].empty() ? "" : "quentar: " + c.err[who] + "\n");
    if (c.check) c.check(scene, r);
}

TEST(DataFile, AttacksOnTheDataFileAndTheReportFile) {
    NeedBothUsers();
    if (IsSkipped()) return;
    for (const Runner& runner : Runners) {
        for (const Case& c : AllCases()) {
            SCOPED_TRACE(std::string(runner.who) + ": " + c.what + ": " + c.args.back());
            ScratchDir dir;
            ASSERT_NO_FATAL_FAILURE(MakeWatched(dir));
            const Scene scene{dir, runner};
            ASSERT_NO_FATAL_FAILURE(c.prepare(scene));
            RunAndCheck(c, scene);
        }
    }
}

// Another run that may save holds the lock (the lock file's write lock).
// The usage text and a silent end do not wait for it; an Update waits a
// bounded time and then does nothing. The bound (ten minutes) passes
// quickly under faketime's fast clock.
TEST(DataFile, AHeldLockNeverHangsARun) {
    NeedBothUsers();
    if (IsSkipped()) return;
    const std::string busy = "@: another run holds the lock on this directory (waited 10 minutes); nothing done";
    const Case cases[] = {
        {"a silent end", nullptr, {}, {"/X"}, "022", {0, 0}, {"", ""},
         [](const Scene&, const RunResult& r) { EXPECT_EQ(r.out, ""); }},
        {"the usage text", nullptr, {}, {"/U", "X"}, "022", {0, 0}, {"", ""},
         [](const Scene&, const RunResult& r) { EXPECT_NE(r.out.find("Usage:  QUENTAR"), std::string::npos); }},
        {"an Update and save", nullptr, FakeTime("+0 x3000"), {"/U", "/S", "/F=r.txt"}, "022",
         {2, 2}, {busy, busy}, nullptr},
    };
    for (const Runner& runner : Runners) {
        SCOPED_TRACE(runner.who);
        ScratchDir dir;
        ASSERT_NO_FATAL_FAILURE(MakeWatched(dir));
        // As the lock file a run makes in a directory anyone may write to.
        const int holder = open((dir / "DIRSIZE.DAT.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(fchmod(holder, 0222), 0);
        ASSERT_TRUE(WriteLock(holder));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            RunAndCheck(c, {dir, runner});
        }
        EXPECT_EQ(Entries(dir), (std::set<std::string>{"A", "DIRSIZE.DAT.lock"})) << "nothing saved, no report written";
        close(holder);
    }
}

// Holds, as the user `uid` in a child process, every lock that user can
// take on the watched directory and its files; ends with the object.
class LocksHeldBy {
public:
    LocksHeldBy(const ScratchDir& dir, uid_t uid) {
        int ready[2];
        if (pipe(ready) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
            std::string held;
            const int dirFd = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
            if (dirFd >= 0 && flock(dirFd, LOCK_EX | LOCK_NB) == 0) held += "directory flock;";
            for (const char* name : {"DIRSIZE.DAT", "DIRSIZE.DAT.lock"}) {
                const std::string path = dir / name;
                for (const int mode : {O_RDWR, O_WRONLY, O_RDONLY}) {
                    const int fd = open(path.c_str(), mode | O_NONBLOCK);
                    if (fd < 0) continue;
                    if (flock(fd, LOCK_EX | LOCK_NB) == 0) held += std::string(name) + " flock;";
                    struct flock whole {};
                    whole.l_type = mode == O_RDONLY ? F_RDLCK : F_WRLCK;
                    whole.l_whence = SEEK_SET;
                    if (fcntl(fd, F_OFD_SETLK, &whole) == 0)
                        held += std::string(name) + (mode == O_RDONLY ? " read lock;" : " write lock;");
                    break;
                }
            }
            (void)!write(ready[1], held.c_str(), held.size() + 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char buf[256] = {};
        size_t got = 0;
        while (got < sizeof buf - 1) {
            const ssize_t n = read(ready[0], buf + got, sizeof buf - 1 - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            if (std::memchr(buf, 0, got)) break;
        }
        close(ready[0]);
        held_ = buf;
    }
    ~LocksHeldBy() {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }
    LocksHeldBy(const LocksHeldBy&) = delete;
    LocksHeldBy& operator=(const LocksHeldBy&) = delete;
    const std::string& Held() const { return held_; }

private:
    pid_t child_ = -1;
    std::string held_;
};

// A user who may read the directory and its data file, but write neither,
// holds whatever locks it can get; a run of the file's owner is not
// delayed by them (a wait would end at once under the fast clock, as a
// failure), and saves.
TEST(DataFile, LocksThatAReaderHoldsDelayNoRun) {
    NeedBothUsers();
    if (IsSkipped()) return;
    for (const bool lockFileThere : {false, true}) {
        SCOPED_TRACE(lockFileThere ? "the lock file made by an earlier run" : "no lock file yet");
        ScratchDir dir;
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "A").c_str(), 0755), 0);
        WriteAll(dir / "DIRSIZE.DAT", History());
        ASSERT_EQ(chmod((dir / "DIRSIZE.DAT").c_str(), 0644), 0);
        if (lockFileThere) {
            ASSERT_EQ(RunQuentar({"/S"}, dir.Path()).status, 0);
        }
        const LocksHeldBy reader(dir, Nobody);
        EXPECT_NE(reader.Held().find("directory flock;"), std::string::npos) << reader.Held();
        EXPECT_NE(reader.Held().find("DIRSIZE.DAT read lock;"), std::string::npos) << reader.Held();
        EXPECT_EQ(reader.Held().find("write lock"), std::string::npos) << reader.Held();
        const Runner root{"root", true};
        RunAndCheck({"an Update and save", nullptr, FakeTime("+0 x3000"), {"/U", "/S"}, "022", {0, 0}, {"", ""},
                     [](const Scene& s, const RunResult&) {
                         EXPECT_NE(ReadAll(s.data()), History());
                         const struct stat lock = StatOf(s.dir / "DIRSIZE.DAT.lock");
                         EXPECT_EQ(lock.st_mode & 07777, 0200u) << "only the data file's writers may open it";
                         EXPECT_EQ(lock.st_uid, 0u);
                     }},
                    {dir, root});
    }
}

// The program run as `uid` with the supplementary groups `groups` (empty
// for none) under umask 002, in `dir`.
RunResult RunAs(uid_t uid, const std::string& groups, const ScratchDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                      groups.empty() ? "--clear-groups" : "--groups=" + groups, "/bin/sh", "-c",
                                      "umask 002 && exec \"$0\" \"$@\"", QuentarForAllUsers()};
    words.insert(words.end(), args.begin(), args.end());
    return Run("/usr/bin/setpriv", words, dir.Path());
}

// Two users of one group share a directory (2775) and its file (664): the
// file stays the first user's, of the group, 664, whoever saves it, so
// that either can save again. The second user's save writes the same file
// in place, as a replace would give the file to that user.
TEST(DataFile, TwoUsersOfOneGroupShareTheFile) {
    NeedBothUsers();
    if (IsSkipped()) return;
    constexpr uid_t A = 1001, B = 1002;
    constexpr gid_t Group = 3000;
    ScratchDir dir;
    ASSERT_EQ(chown(dir.Path().c_str(), 0, Group), 0);
    ASSERT_EQ(chmod(dir.Path().c_str(), 02775), 0);
    ASSERT_EQ(mkdir((dir / "A").c_str(), 0755), 0);
    auto expectShared = [&](const char* after) {
        SCOPED_TRACE(after);
        const struct stat st = StatOf(dir / "DIRSIZE.DAT");
        EXPECT_EQ(st.st_uid, A);
        EXPECT_EQ(st.st_gid, Group);
        EXPECT_EQ(st.st_mode & 07777, 0664u);
        const struct stat lock = StatOf(dir / "DIRSIZE.DAT.lock");
        EXPECT_EQ(lock.st_gid, Group);
        EXPECT_EQ(lock.st_mode & 07777, 0220u) << "the data file's writers, and only they, may open it";
        return st;
    };
    RunResult r = RunAs(A, "3000", dir, {"/U", "/S"});
    ASSERT_EQ(r.status, 0) << r.err;
    const struct stat first = expectShared("the first user's save");
    const std::string before = ReadAll(dir / "DIRSIZE.DAT");
    r = RunAs(B, "3000", dir, {"/S"});
    ASSERT_EQ(r.status, 0) << r.err;
    const struct stat second = expectShared("the second user's save");
    EXPECT_EQ(second.st_ino, first.st_ino) << "written in place";
    EXPECT_EQ(second.st_nlink, 1u);
    EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT"), before);
    r = RunAs(B, "3000", dir, {"/U", "/S"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectShared("the second user's Update");
    r = RunAs(A, "3000", dir, {"/U", "/S"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectShared("the first user's save again");
    const std::string saved = ReadAll(dir / "DIRSIZE.DAT");
    ASSERT_EQ(saved.size(), 74u);
    EXPECT_NE(saved.substr(17, 4), std::string(4, '\0')) << "three Updates, three dated columns";
    EXPECT_NE(saved.substr(21, 4), std::string(4, '\0'));
    EXPECT_EQ(Entries(dir), (std::set<std::string>{"A", "DIRSIZE.DAT", "DIRSIZE.DAT.lock"}));
}

// A file the user may write in a directory the user may not: saved in
// place, as the replace would need the directory. A file of two links is
// not written in place (the other name would change too), nor replaced.
TEST(DataFile, AWritableFileInADirectoryTheUserMayNotWriteIsSavedInPlace) {
    NeedBothUsers();
    if (IsSkipped()) return;
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "A").c_str(), 0755), 0);
    WriteAll(dir / "DIRSIZE.DAT", History());
    ASSERT_EQ(chown((dir / "DIRSIZE.DAT").c_str(), Nobody, 0), 0);
    ASSERT_EQ(chmod((dir / "DIRSIZE.DAT").c_str(), 0640), 0);
    const struct stat before = StatOf(dir / "DIRSIZE.DAT");
    // Nor may the user make the lock file there: the run says so first.
    const std::string unlocked = "quentar: " + dir.Path() +
                                 "/DIRSIZE.DAT.lock: cannot take the lock (it cannot be made: Permission denied); "
                                 "the save goes on without it\n";
    RunResult r = RunAs(Nobody, "", dir, {"/U", "/S"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, unlocked);
    const struct stat after = StatOf(dir / "DIRSIZE.DAT");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, Nobody);
    EXPECT_EQ(after.st_gid, 0u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    const std::string saved = ReadAll(dir / "DIRSIZE.DAT");
    EXPECT_EQ(saved.size(), 74u);
    EXPECT_NE(saved, History());
    EXPECT_EQ(Entries(dir), (std::set<std::string>{"A", "DIRSIZE.DAT"}));

    ASSERT_EQ(link((dir / "DIRSIZE.DAT").c_str(), (dir / "other").c_str()), 0);
    r = RunAs(Nobody, "", dir, {"/U", "/S"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, unlocked + "quentar: " + dir.Path() +
                         "/DIRSIZE.DAT: ERROR - Cannot save file! (DIRSIZE.DAT has other links)\n");
    EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT"), saved);
}


// A table of `count` subdirectories "D0".. that hold no measurement in the
// newest two columns and 12K in the oldest: an Update ages them out, so the
// new table is shorter than the old file.
std::string AgedHistory(int count) {
    std::string image(37 * static_cast<size_t>(count + 1), '\0');
    image[0] = static_cast<char>(count);
    image[10] = 2;
    const unsigned char dates[3][4] = {{125, 0, 22, 9}, {125, 0, 21, 9}, {125, 0, 20, 9}};
    for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 4; ++b) image[13 + 4 * k + b] = static_cast<char>(dates[k][b]);
    for (int i = 1; i <= count; ++i) {
        char* record = image.data() + 37 * i;
        record[0] = 'D';
        record[1] = static_cast<char>('0' + i - 1);
        std::memset(record + 13, 0xff, 8);  // not measured, twice
        record[13 + 8] = 12;
    }
    return image;
}

// The second user of a group saves the first user's file in place. When a
// write, the cut to the new length or the flush fails, the old file stays
// byte for byte (exit 2, with the reason), whether the new table is
// shorter or longer than the old one; a failure never leaves a mix of the
// two. Without a failure the new table is there whole.
TEST(DataFile, AFailedSaveInPlaceLeavesTheOldFileWhole) {
    NeedBothUsers();
    if (IsSkipped()) return;
    constexpr uid_t A = 1001;
    constexpr gid_t Group = 3000;
    struct Old {
        const char* what;
        std::string image;
    };
    const Old olds[] = {{"a longer old file", AgedHistory(5)}, {"a shorter old file", History()}};
    // Every such call failing, or only the first flush (the one of the
    // new contents).
    const char* injections[] = {"",
                                "pwrite64:error=EIO:when=1+",
                                "pwrite64:error=ENOSPC:when=1+",
                                "ftruncate:error=EIO:when=1+",
                                "fsync:error=EIO:when=1+",
                                "fsync:error=EIO:when=1"};
    for (const Old& old : olds) {
        for (const char* injection : injections) {
            SCOPED_TRACE(std::string(old.what) + ", " + (*injection ? injection : "no failure"));
            ScratchDir dir;
            ASSERT_EQ(chown(dir.Path().c_str(), 0, Group), 0);
            ASSERT_EQ(chmod(dir.Path().c_str(), 02775), 0);
            for (const char* sub : {"A", "B"}) ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
            WriteAll(dir / "DIRSIZE.DAT", old.image);
            ASSERT_EQ(chown((dir / "DIRSIZE.DAT").c_str(), A, Group), 0);
            ASSERT_EQ(chmod((dir / "DIRSIZE.DAT").c_str(), 0664), 0);
            const struct stat before = StatOf(dir / "DIRSIZE.DAT");
            std::vector<std::string> words = {"--reuid=1002", "--regid=1002", "--groups=3000", "/bin/sh", "-c",
                                              "umask 002 && exec \"$0\" \"$@\""};
            if (*injection)
                words.insert(words.end(), {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                           std::string("inject=") + injection});
            words.insert(words.end(), {QuentarForAllUsers(), "/U", "/S"});
            const RunResult r =
                quentar::testing::Run("/usr/bin/setpriv", words, dir.Path(), {"ASAN_OPTIONS=detect_leaks=0"});
            const struct stat after = StatOf(dir / "DIRSIZE.DAT");
            EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
            EXPECT_EQ(after.st_uid, A);
            const std::string saved = ReadAll(dir / "DIRSIZE.DAT");
            // The file is cut to the new table's length whatever its old
            // length, so a failed cut fails the save either way.
            const bool fails = *injection;
            if (!fails) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(saved.size(), 37u * 3) << "A and B, the aged-out directories dropped";
            } else {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.err.rfind("quentar: " + dir.Path() + "/DIRSIZE.DAT: ERROR - Cannot save file! (", 0), 0u)
                    << r.err;
                // Byte for byte, but for zeros where even the cut back to
                // the old length fails: they load as the old table too.
                if (std::strncmp(injection, "ftruncate", 9) == 0 && saved.size() > old.image.size())
                    EXPECT_EQ(saved, old.image + std::string(saved.size() - old.image.size(), '\0'));
                else
                    EXPECT_EQ(saved, old.image);
            }
        }
    }
}

// A user who may write the directory but not the data file plants
// something at the lock file's name: a lock file of her own that she holds
// open and locked, a second name of another user's file, held or not,
// another user's file moved there (where the directory is not sticky), a
// directory, a FIFO, a link to another user's file, a dangling link; in a
// sticky directory, or in a setgid and sticky one, where her file takes the
// data file's group. No run waits for it (a wait would end at once under
// the fast clock, as a failure) or adopts it: root replaces it with a fresh
// lock file of the data file's owner and write bits, as does the data
// file's owner where the directory lets it; where it may not, the run says
// so before it saves. What the planted names lead to is never changed.
TEST(DataFile, ALockFilePlantedByOneWhoMayNotSaveStopsNoRun) {
    NeedBothUsers();
    if (IsSkipped()) return;
    constexpr uid_t Planter = 1001, Other = 1002;
    constexpr gid_t Group = 3000;
    enum class Put { OwnFile, SecondName, Moved, Directory, Fifo, Link, Dangling };
    struct Plant {
        const char* what;
        Put put;
        bool held;
        mode_t dirMode;
        const char* reason;  // why the owner, not root, may not replace it in a sticky directory
        bool noData = false;  // before the first save
    };
    const Plant plants[] = {
        {"a lock file of her own, held", Put::OwnFile, true, 01777,
         "it is a file of a user who may not write the data file, which this user may not replace"},
        {"a lock file of her own, held, in a setgid group directory", Put::OwnFile, true, 03777,
         "it is a file of a user who may not write the data file, which this user may not replace"},
        {"a second name of another user's file", Put::SecondName, false, 01777,
         "it is a file of several names, which this user may not replace"},
        {"a second name of another user's file, held", Put::SecondName, true, 01777,
         "it is a file of several names, which this user may not replace"},
        {"another user's file moved there", Put::Moved, false, 0777, nullptr},
        {"a directory", Put::Directory, false, 01777,
         "it is a directory, which this user may not replace"},
        {"a FIFO", Put::Fifo, false, 01777, "it is a FIFO, which this user may not replace"},
        {"a link to another user's file", Put::Link, false, 01777,
         "it is a symbolic link, which this user may not replace"},
        {"a dangling link", Put::Dangling, false, 01777, "it is a symbolic link, which this user may not replace"},
        {"a dangling link in a directory that is not sticky", Put::Dangling, false, 0777, nullptr},
        {"a lock file of her own, held, before the first save", Put::OwnFile, true, 01777,
         "it is a file of a user who may not write the data file, which this user may not replace", true},
    };
    for (const Runner& runner : Runners) {
        for (const Plant& plant : plants) {
            SCOPED_TRACE(std::string(runner.who) + ": " + plant.what);
            ScratchDir dir, elsewhere;
            const bool groupDir = (plant.dirMode & S_ISGID) != 0;
            ASSERT_EQ(chown(dir.Path().c_str(), 0, groupDir ? Group : 0), 0);
            ASSERT_EQ(chmod(dir.Path().c_str(), plant.dirMode), 0);
            ASSERT_EQ(mkdir((dir / "A").c_str(), 0755), 0);
            const Scene scene{dir, runner};
            if (!plant.noData) PutHistory(scene, runner.uid(), groupDir ? 0664 : 0644);
            // What a killed save left long ago: it goes only under the lock.
            const std::string left = dir / ".DIRSIZE.DAT.~tmp-0123456789abcdef";
            WriteAll(left, "half");
            Own(left, runner.uid(), 0600);
            const struct timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, left.c_str(), hourAgo, 0), 0);
            if (groupDir) {
                ASSERT_EQ(chown(scene.data().c_str(), runner.uid(), Group), 0);
            }
            const std::string lock = dir / "DIRSIZE.DAT.lock";
            const std::string victim = plant.put == Put::Moved ? lock : elsewhere / "victim";
            WriteAll(victim, "another user's");
            ASSERT_EQ(chown(victim.c_str(), Other, Other), 0);
            ASSERT_EQ(chmod(victim.c_str(), 0666), 0);
            switch (plant.put) {
            case Put::SecondName: ASSERT_EQ(link(victim.c_str(), lock.c_str()), 0); break;
            case Put::OwnFile: {
                WriteAll(lock, "");
                // As made in the directory: a setgid one gives it the group.
                ASSERT_EQ(lchown(lock.c_str(), Planter, groupDir ? Group : Planter), 0);
                ASSERT_EQ(chmod(lock.c_str(), groupDir ? 0220 : 0222), 0);
                break;
            }
            case Put::Directory: ASSERT_EQ(mkdir(lock.c_str(), 0777), 0); break;
            case Put::Fifo: ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0); break;
            case Put::Link: ASSERT_EQ(symlink(victim.c_str(), lock.c_str()), 0); break;
            case Put::Dangling: ASSERT_EQ(symlink("nowhere", lock.c_str()), 0); break;
            case Put::Moved: break;
            }
            if (plant.put != Put::Moved && plant.put != Put::SecondName) {
                ASSERT_EQ(lchown(lock.c_str(), Planter, groupDir ? Group : Planter), 0);
            }
            std::optional<LocksHeldBy> holder;
            if (plant.held) {
                holder.emplace(dir, Planter);
                ASSERT_NE(holder->Held().find("DIRSIZE.DAT.lock write lock;"), std::string::npos) << holder->Held();
            }
            const bool replaced = runner.root || (plant.dirMode & S_ISVTX) == 0;
            const std::string said =
                replaced ? "" : std::string("@/DIRSIZE.DAT.lock: cannot take the lock (") + plant.reason +
                                    "); the save goes on without it";
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(round == 0 ? "the first run" : "the next run");
                RunAndCheck({"an Update and save", nullptr, FakeTime("+0 x3000"), {"/U", "/S", "/F=r.txt"}, "022",
                             {0, 0}, {said, said},
                             [&](const Scene& s, const RunResult&) {
                                 EXPECT_NE(ReadAll(s.data()), History());
                                 EXPECT_TRUE(fs::exists(s.dir / "r.txt"));
                             }},
                            scene);
            }
            const struct stat found = StatOf(lock);
            if (replaced) {
                // A fresh lock file, of the data file's owner, group and write bits.
                EXPECT_TRUE(S_ISREG(found.st_mode));
                EXPECT_EQ(found.st_nlink, 1u);
                EXPECT_EQ(found.st_size, 0);
                EXPECT_EQ(found.st_uid, runner.uid());
                EXPECT_EQ(found.st_mode & 07777, groupDir ? 0220u : 0200u);
            } else {
                EXPECT_EQ(found.st_uid, plant.put == Put::SecondName ? Other : Planter) << "left as planted";
            }
            if (plant.put != Put::Moved) {
                const struct stat st = StatOf(victim);
                EXPECT_EQ(st.st_uid, Other);
                EXPECT_EQ(st.st_gid, Other);
                EXPECT_EQ(st.st_mode & 07777, 0666u);
                EXPECT_EQ(ReadAll(victim), "another user's");
            }
            std::set<std::string> beside = {"A", "DIRSIZE.DAT", "DIRSIZE.DAT.lock", "r.txt"};
            if (!replaced) beside.insert(".DIRSIZE.DAT.~tmp-0123456789abcdef");
            EXPECT_EQ(Entries(dir), beside) << "a run without the lock removes no temporary";
        }
    }
}

// --- members of one group, the owner and root on one shared file ---------

// Users that the user database knows, as a run judges another user's
// membership of a group by it: nobody owns the file, and sync, whose group
// is nobody's too (as on every Debian system), is a member. The outsider is
// in no group of them.
constexpr uid_t Owner = 65534, Member = 4, Outsider = 1003;
constexpr gid_t SharedGroup = 65534;

// Marks the test skipped unless the user database knows the member as one
// of the shared group; the caller returns when IsSkipped().
void NeedSharedGroupUsers() {
    NeedBothUsers();
    const struct passwd* member = getpwuid(Member);
    if (!::testing::Test::IsSkipped() && (!member || member->pw_gid != SharedGroup))
        GTEST_SKIP() << "needs the user sync (4) of the group nogroup (65534)";
}

// A directory of the group (setgid, group-writable; `mode` adds more),
// holding A and B, and the owner's group-writable file `image`.
void MakeShared(const ScratchDir& dir, const std::string& image, mode_t mode = 02775) {
    ASSERT_EQ(chown(dir.Path().c_str(), 0, SharedGroup), 0);
    ASSERT_EQ(chmod(dir.Path().c_str(), mode), 0);
    for (const char* sub : {"A", "B"}) ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
    WriteAll(dir / "DIRSIZE.DAT", image);
    ASSERT_EQ(chown((dir / "DIRSIZE.DAT").c_str(), Owner, SharedGroup), 0);
    ASSERT_EQ(chmod((dir / "DIRSIZE.DAT").c_str(), 0664), 0);
}

// `/U /S` in `dir` by `uid` (root, or a user of the shared group), under
// umask 002, with `tools` (strace) in front of the program.
RunResult RunWriter(uid_t uid, const ScratchDir& dir, const std::vector<std::string>& tools) {
    std::vector<std::string> words;
    if (uid != 0)
        words = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                 "--groups=" + std::to_string(SharedGroup)};
    words.insert(words.end(), {"/bin/sh", "-c", "umask 002 && exec \"$0\" \"$@\""});
    words.insert(words.end(), tools.begin(), tools.end());
    words.insert(words.end(), {QuentarForAllUsers(), "/U", "/S"});
    const std::string program = uid != 0 ? "/usr/bin/setpriv" : words[0];
    if (uid == 0) words.erase(words.begin());
    return Run(program, words, dir.Path(), {AsanOptionsWith("verify_asan_link_order=0:detect_leaks=0")});
}

// The table a file holds, without a tail of zeros; "" when it is damaged.
std::string LoadedTable(const std::string& image) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
    if (!quentar::TableImageDamage(bytes, image.size()).empty()) return "";
    if (image.empty()) return image;
    const int count = bytes[0] | (bytes[1] << 8);
    return image.substr(0, 37 * static_cast<size_t>(count + 1));
}

// Each system call of the program's main thread in an `strace -f` trace,
// with how often it came after the first call that names `from`, and how
// often before.
struct CallCounts {
    std::map<std::string, int> before, after;
};
CallCounts MainThreadCalls(const std::string& trace, const std::string& from) {
    CallCounts counts;
    std::istringstream lines(trace);
    std::string line, main;
    bool reached = false;
    while (std::getline(lines, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string pid = line.substr(0, space);
        const std::string call = line.substr(line.find_first_not_of(' ', space));
        if (main.empty()) main = pid;
        const size_t paren = call.find('(');
        if (pid != main || paren == std::string::npos || !std::isalpha(static_cast<unsigned char>(call[0]))) continue;
        reached = reached || call.find(from) != std::string::npos;
        ++(reached ? counts.after : counts.before)[call.substr(0, paren)];
    }
    return counts;
}

// Killed at any call that the lock, the load or the save makes (every
// occurrence of each), the run leaves a file that loads as the old table or
// as the new one, owner, group and mode as they were, and the next save
// goes through: root's and the owner's save, which replace the file, and a
// member's, which writes it in place (its new table shorter than the old
// file, so that it is cut). Run on a shared directory, where the first run
// also makes the lock file.
TEST(DataFile, AKillAtAnyCallOfASaveLeavesTheOldTableOrTheNew) {
    NeedSharedGroupUsers();
    if (IsSkipped()) return;
    const std::string old = AgedHistory(5);
    const std::string calls =
        "openat,newfstatat,fstat,fcntl,fchown,fchmod,fallocate,pread64,pwrite64,write,read,fsync,ftruncate,"
        "rename,renameat2,unlink,close,getdents64,getrandom,faccessat,faccessat2";
    const struct {
        const char* who;
        uid_t uid;
    } writers[] = {{"root", 0}, {"the owner", Owner}, {"a member", Member}};
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.who);
        // The calls of one undisturbed run, from the first look at the lock file on.
        std::string fresh;
        CallCounts counts;
        {
            ScratchDir dir, traces;
            ASSERT_NO_FATAL_FAILURE(MakeShared(dir, old));
            ASSERT_EQ(chmod(traces.Path().c_str(), 0777), 0);
            const RunResult r =
                RunWriter(writer.uid, dir, {"/usr/bin/strace", "-f", "-qq", "-o", traces / "trace", "-e", "trace=" + calls});
            ASSERT_EQ(r.status, 0) << r.err;
            fresh = LoadedTable(ReadAll(dir / "DIRSIZE.DAT"));
            ASSERT_EQ(fresh.size(), 37u * 3);
            counts = MainThreadCalls(ReadAll(traces / "trace"), "DIRSIZE.DAT.lock");
            ASSERT_GT(counts.after["fsync"], 0) << ReadAll(traces / "trace");
        }
        int kills = 0;
        for (const auto& [call, times] : counts.after) {
            for (int n = counts.before[call] + 1; n <= counts.before[call] + times; ++n) {
                SCOPED_TRACE(call + " #" + std::to_string(n));
                ScratchDir dir;
                ASSERT_NO_FATAL_FAILURE(MakeShared(dir, old));
                const RunResult killed = RunWriter(
                    writer.uid, dir,
                    {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                     "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)});
                kills += killed.status == 128 + SIGKILL;
                const std::string table = LoadedTable(ReadAll(dir / "DIRSIZE.DAT"));
                EXPECT_TRUE(table == old || table == fresh) << "status " << killed.status << killed.err;
                const struct stat st = StatOf(dir / "DIRSIZE.DAT");
                EXPECT_EQ(st.st_uid, Owner);
                EXPECT_EQ(st.st_gid, SharedGroup);
                EXPECT_EQ(st.st_mode & 07777, 0664u);
                const RunResult next = RunWriter(writer.uid, dir, {});
                EXPECT_EQ(next.status, 0) << next.err;
                EXPECT_EQ(next.err, "");
                EXPECT_EQ(LoadedTable(ReadAll(dir / "DIRSIZE.DAT")).size(), 37u * 3);
            }
        }
        EXPECT_GT(kills, 10) << "the kills came where they were meant";
    }
}

// When a run takes the lock and when it ends, from an `strace -f -ttt`
// trace of its main thread: from its last write lock taken to its exit.
struct Turn {
    double from = 0, to = 0;
};
Turn TurnIn(const std::string& trace) {
    Turn turn;
    std::istringstream lines(trace);
    std::string line, main;
    bool pending = false;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string pid;
        double at = 0;
        fields >> pid >> at;
        if (main.empty()) main = pid;
        if (pid != main) continue;
        // A call that another thread's line cut in two ends on a line of its own.
        const bool resumed = pending && line.find("<... fcntl resumed>") != std::string::npos;
        if ((line.find("F_OFD_SETLK") != std::string::npos || resumed) && line.ends_with("= 0")) turn.from = at;
        if (line.find("F_OFD_SETLK") != std::string::npos) pending = line.find("<unfinished") != std::string::npos;
        if (resumed) pending = false;
        if (line.find("exit_group(") != std::string::npos) turn.to = at;
    }
    return turn;
}

// Root, the owner and a member of the group start an Update and save at
// once, each save's calls slowed down; they take turns on the lock, one
// holder at a time, and every run saves: on a clean directory, with a FIFO
// that an outsider planted at the lock file's name, and with a lock file
// made before the owner let the group write the data file (which the
// members could not open then).
TEST(DataFile, OverlappingRunsOfRootTheOwnerAndAMemberTakeTurns) {
    NeedSharedGroupUsers();
    if (IsSkipped()) return;
    const struct {
        const char* what;
        mode_t dirMode;
        std::function<void(const ScratchDir&)> prepare;
    } scenes[] = {
        {"a clean directory", 02775, [](const ScratchDir&) {}},
        {"a FIFO planted at the lock file's name", 02777,
         [](const ScratchDir& dir) {
             ASSERT_EQ(mkfifo((dir / "DIRSIZE.DAT.lock").c_str(), 0666), 0);
             ASSERT_EQ(lchown((dir / "DIRSIZE.DAT.lock").c_str(), Outsider, Outsider), 0);
         }},
        {"a lock file older than the group's write bit", 02775,
         [](const ScratchDir& dir) {
             ASSERT_EQ(chmod((dir / "DIRSIZE.DAT").c_str(), 0644), 0);
             const RunResult first = RunWriter(Owner, dir, {});
             ASSERT_EQ(first.status, 0) << first.err;
             ASSERT_EQ(StatOf(dir / "DIRSIZE.DAT.lock").st_mode & 07777, 0200u);
             ASSERT_EQ(chmod((dir / "DIRSIZE.DAT").c_str(), 0664), 0);
         }},
    };
    const uid_t writers[] = {0, Owner, Member};
    for (const auto& scene : scenes) {
        SCOPED_TRACE(scene.what);
        ScratchDir dir, traces;
        ASSERT_NO_FATAL_FAILURE(MakeShared(dir, History(), scene.dirMode));
        ASSERT_EQ(chmod(traces.Path().c_str(), 0777), 0);
        ASSERT_NO_FATAL_FAILURE(scene.prepare(dir));
        RunResult results[3];
        std::vector<std::thread> runs;
        for (int i = 0; i < 3; ++i)
            runs.emplace_back([&, i] {
                results[i] = RunWriter(writers[i], dir,
                                       {"/usr/bin/strace", "-f", "-qq", "-ttt", "-o", traces / std::to_string(i), "-e",
                                        "trace=fcntl,exit_group,fsync,pwrite64,rename", "-e",
                                        "inject=fsync,pwrite64,rename:delay_enter=150000"});
            });
        for (std::thread& run : runs) run.join();
        Turn turns[3];
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(results[i].status, 0) << writers[i] << ": " << results[i].err;
            EXPECT_EQ(results[i].err, "") << writers[i];
            turns[i] = TurnIn(ReadAll(traces / std::to_string(i)));
            ASSERT_GT(turns[i].from, 0) << writers[i] << " took the lock";
            ASSERT_GT(turns[i].to, turns[i].from) << writers[i];
        }
        for (int i = 0; i < 3; ++i)
            for (int j = i + 1; j < 3; ++j)
                EXPECT_TRUE(turns[i].to <= turns[j].from || turns[j].to <= turns[i].from)
                    << writers[i] << " [" << turns[i].from << ", " << turns[i].to << "] and " << writers[j] << " ["
                    << turns[j].from << ", " << turns[j].to << "]";
        EXPECT_EQ(LoadedTable(ReadAll(dir / "DIRSIZE.DAT")).size(), 37u * 3);
        const struct stat lock = StatOf(dir / "DIRSIZE.DAT.lock");
        EXPECT_TRUE(S_ISREG(lock.st_mode));
        EXPECT_EQ(lock.st_mode & 07777, 0220u) << "the data file's write bits";
        EXPECT_EQ(lock.st_gid, SharedGroup);
    }
}

// Three runs look at an outsider's FIFO at the lock file's name before
// any of them replaced it. Root replaces it first and holds the lock; the
// owner and a member then each swap out what is at the name, the second
// before the first has put root's file back (delays injected at their
// renames), so that each finds the other's file, not root's, under its own
// name. Trading back until each has its own again leaves root's lock file
// at the name: the three still take turns.
TEST(DataFile, RunsThatSwapOutEachOthersFilesPutTheHeldLockBack) {
    NeedSharedGroupUsers();
    if (IsSkipped()) return;
    ScratchDir dir, traces;
    ASSERT_NO_FATAL_FAILURE(MakeShared(dir, History(), 02777));
    ASSERT_EQ(chmod(traces.Path().c_str(), 0777), 0);
    ASSERT_EQ(mkfifo((dir / "DIRSIZE.DAT.lock").c_str(), 0666), 0);
    ASSERT_EQ(lchown((dir / "DIRSIZE.DAT.lock").c_str(), Outsider, Outsider), 0);
    const struct {
        uid_t uid;
        std::vector<std::string> delays;
    } writers[] = {
        // Root's swap waits for the others to have looked; its save holds
        // the lock while they trade.
        {0, {"-e", "inject=renameat2:delay_enter=500000:when=1", "-e", "inject=fsync,rename:delay_enter=800000"}},
        {Owner, {"-e", "inject=renameat2:delay_enter=600000"}},
        {Member, {"-e", "inject=renameat2:delay_enter=650000"}},
    };
    RunResult results[3];
    std::vector<std::thread> runs;
    for (int i = 0; i < 3; ++i)
        runs.emplace_back([&, i] {
            std::vector<std::string> tools = {"/usr/bin/strace", "-f", "-qq", "-ttt", "-o", traces / std::to_string(i),
                                              "-e", "trace=fcntl,exit_group,renameat2,fsync,rename"};
            tools.insert(tools.end(), writers[i].delays.begin(), writers[i].delays.end());
            results[i] = RunWriter(writers[i].uid, dir, tools);
        });
    for (std::thread& run : runs) run.join();
    Turn turns[3];
    for (int i = 0; i < 3; ++i) {
        const uid_t who = writers[i].uid;
        EXPECT_EQ(results[i].status, 0) << who << ": " << results[i].err;
        EXPECT_EQ(results[i].err, "") << who;
        const std::string trace = ReadAll(traces / std::to_string(i));
        turns[i] = TurnIn(trace);
        ASSERT_GT(turns[i].to, turns[i].from) << who << " took the lock";
        size_t swaps = 0;
        for (size_t at = trace.find("RENAME_EXCHANGE"); at != std::string::npos; at = trace.find("RENAME_EXCHANGE", at + 1))
            ++swaps;
        if (who != 0) {
            EXPECT_GE(swaps, 2u) << who << " swapped nothing out: the runs did not race";
        }
    }
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            EXPECT_TRUE(turns[i].to <= turns[j].from || turns[j].to <= turns[i].from)
                << writers[i].uid << " [" << turns[i].from << ", " << turns[i].to << "] and " << writers[j].uid
                << " [" << turns[j].from << ", " << turns[j].to << "]";
    const struct stat lock = StatOf(dir / "DIRSIZE.DAT.lock");
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    for (const auto& entry : fs::directory_iterator(dir.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".~tmp-"), std::string::npos) << entry.path() << " is left";
}

// The program running in `dir`, found by its executable and current
// directory, stopped at the entry of the system call `number` (as an
// injected delay holds it); false when that does not come within 30 s.
bool WaitForCall(const ScratchDir& dir, long number) {
    for (int tries = 0; tries < 3000; ++tries) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code error;
            const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
            if ((exe != fs::path(QUENTAR_BIN) && exe != fs::path(QuentarForAllUsers())) ||
                fs::read_symlink(entry.path() / "cwd", error) != fs::path(dir.Path()))
                continue;
            long now = -1;
            std::istringstream(ReadAll(entry.path() / "syscall")) >> now;
            if (now == number) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A member's save in place while the file changes under it: another writer
// grows the file after the save looked at its length (the save still cuts
// it to the new table), or another run's atomic save replaces it before
// the save is through (the save fails and says so; the replacing file
// stays). Each change is made while an injected delay holds the save at
// the call after which it is to come.
TEST(DataFile, ASaveInPlaceSeesTheFileGrownOrReplacedMeanwhile) {
    NeedSharedGroupUsers();
    if (IsSkipped()) return;
    const std::string other = AgedHistory(2);
    const struct {
        const char* what;
        const char* call;
        long number;
        std::function<void(const ScratchDir&)> change;
        int status;
        std::function<void(const ScratchDir&, const RunResult&)> check;
    } cases[] = {
        {"grown before the write", "fallocate", SYS_fallocate,
         [](const ScratchDir& dir) {
             const int fd = open((dir / "DIRSIZE.DAT").c_str(), O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, std::string(100, 'x').data(), 100), 100);
             close(fd);
         },
         0,
         [](const ScratchDir& dir, const RunResult&) {
             EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT").size(), 37u * 3) << "cut to the new table";
         }},
        {"replaced before the flush", "fsync", SYS_fsync,
         [other](const ScratchDir& dir) {
             WriteAll(dir / "new", other);
             ASSERT_EQ(chown((dir / "new").c_str(), Owner, SharedGroup), 0);
             ASSERT_EQ(chmod((dir / "new").c_str(), 0664), 0);
             ASSERT_EQ(rename((dir / "new").c_str(), (dir / "DIRSIZE.DAT").c_str()), 0);
         },
         2,
         [other](const ScratchDir& dir, const RunResult& r) {
             EXPECT_EQ(r.err, "quentar: " + dir.Path() +
                                  "/DIRSIZE.DAT: ERROR - Cannot save file! (DIRSIZE.DAT was replaced by another run "
                                  "while this one wrote it; this run's table is not in it)\n");
             EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT"), other);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        ASSERT_NO_FATAL_FAILURE(MakeShared(dir, History()));
        RunResult r;
        std::thread run([&] {
            r = RunWriter(Member, dir,
                          {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + c.call,
                           "-e", std::string("inject=") + c.call + ":delay_enter=2000000:when=1"});
        });
        const bool stopped = WaitForCall(dir, c.number);
        if (stopped) c.change(dir);
        run.join();
        ASSERT_TRUE(stopped);
        EXPECT_EQ(r.status, c.status) << r.err;
        c.check(dir, r);
    }
}

// The atomic save makes the new table durable before anyone can find it
// under the data file's name, and the new name durable after: in a trace
// of the real program the temporary is flushed before it is renamed over
// DIRSIZE.DAT, and the directory after the rename. For a new file and for
// one replaced.
TEST(DataFile, TheAtomicSaveFlushesTheTemporaryBeforeTheRenameAndTheDirectoryAfter) {
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "a file replaced" : "a new file");
        ScratchDir dir, traces;
        ASSERT_TRUE(fs::create_directory(dir / "A"));
        if (replacing) {
            ASSERT_EQ(RunQuentar({"/U", "/S"}, dir.Path()).status, 0);
        }
        const RunResult r = quentar::testing::Run("/usr/bin/strace",
                                                  {"-f", "-qq", "-y", "-o", traces / "trace", "-e",
                                                   "trace=fsync,fdatasync,rename,renameat,renameat2", QUENTAR_BIN,
                                                   "/U", "/S"},
                                                  dir.Path(), {AsanOptionsWith("detect_leaks=0")});
        ASSERT_EQ(r.status, 0) << r.err;
        // The calls in their order: each flush as the path of its
        // descriptor (strace -y), each rename as "from -> to".
        const std::string directory = fs::canonical(dir.Path()).string();
        std::vector<std::string> flushes;
        int renamedAt = -1;
        std::string temporary;
        std::istringstream lines(ReadAll(traces / "trace"));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("sync(") != std::string::npos) {
                const size_t open = line.find('<'), close = line.find('>', open);
                if (open != std::string::npos && close != std::string::npos)
                    flushes.push_back(line.substr(open + 1, close - open - 1));
            } else if (line.find("\"DIRSIZE.DAT\")") != std::string::npos &&
                       line.find(".DIRSIZE.DAT.~tmp-") != std::string::npos) {
                ASSERT_EQ(renamedAt, -1) << "one rename over the data file";
                const size_t from = line.find(".DIRSIZE.DAT.~tmp-");
                temporary = line.substr(from, line.find('"', from) - from);
                renamedAt = static_cast<int>(flushes.size());
            }
        }
        ASSERT_NE(renamedAt, -1) << ReadAll(traces / "trace");
        const auto flushed = [&](const std::string& path, int from, int to) {
            return std::find(flushes.begin() + from, flushes.begin() + to, path) != flushes.begin() + to;
        };
        EXPECT_TRUE(flushed(directory + "/" + temporary, 0, renamedAt)) << ReadAll(traces / "trace");
        EXPECT_TRUE(flushed(directory, renamedAt, static_cast<int>(flushes.size()))) << ReadAll(traces / "trace");
        EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT").size(), 2u * 37);
    }
}

}  // namespace
