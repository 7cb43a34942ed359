// The data file and the report file against the real program on a real
// file system, run by root and by an ordinary user in a directory anyone
// may write to: what another user puts in DIRSIZE.DAT's place is neither
// read nor replaced, a replaced file keeps what its owner gave it, a file
// that could not be read is never saved over, the report never replaces
// the data file, and nothing waits forever.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/run.h"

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
        {"0 bytes", "", "it holds 0 bytes, less than its 37-byte header"},
        {"7 bytes", History().substr(0, 7), "it holds 7 bytes, less than its 37-byte header"},
        {"100 bytes", History() + std::string(26, '\0'), "its size, 100 bytes, does not fit its count of 1"},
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
                             // The temporary's random part.
                             if (call.rfind("\"DIRSIZE.DAT.", 0) == 0 && call.find(".lock") == std::string::npos)
                                 call.replace(13, 8, "xxxxxxxx");
                             call.erase(call.find(", O_"), call.find(", 0") - call.find(", O_"));
                             made.insert(call);
                         }
                         EXPECT_EQ(made, (std::set<std::string>{"\"DIRSIZE.DAT.lock\", 000)",
                                                                "\"DIRSIZE.DAT.xxxxxxxx\", 0600)"}))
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
    // What a killed save left behind goes with the next save; files that
    // only look alike stay.
    cases.push_back({"temporaries that a killed save left are removed by the next",
                     [](const Scene& s) {
                         PutHistory(s, s.runner.uid(), 0644);
                         for (const char* name : {"DIRSIZE.DAT.0badf00d", "DIRSIZE.DAT.0BADF00D",
                                                  "DIRSIZE.DAT.notatemp", "DIRSIZE.DAT.0badf00d0"}) {
                             WriteAll(s.dir / name, "half");
                             Own(s.dir / name, s.runner.uid(), 0600);
                         }
                     },
                     {}, {"/U", "/S"}, "022", {0, 0}, {"", ""},
                     [](const Scene& s, const RunResult&) {
                         EXPECT_EQ(Entries(s.dir),
                                   (std::set<std::string>{"A", "DIRSIZE.DAT", "DIRSIZE.DAT.lock",
                                                          "DIRSIZE.DAT.0BADF00D", "DIRSIZE.DAT.notatemp",
                                                          "DIRSIZE.DAT.0badf00d0"}));
                     }});
    // In a directory anyone may write to, another user who may not write
    // the data file makes files of the temporaries' name: its own file, a
    // second name of the data file, a link and a FIFO. None is a save's
    // temporary; all stay, and what they lead to is untouched.
    cases.push_back({"files of another user that merely match a temporary's name stay",
                     [](const Scene& s) {
                         PutHistory(s, s.runner.uid(), 0644);
                         const std::string own = s.dir / "DIRSIZE.DAT.0badf00d";
                         WriteAll(own, "another user's");
                         Own(own, 1001, 0644);
                         ASSERT_EQ(link(s.data().c_str(), (s.dir / "DIRSIZE.DAT.0000cafe").c_str()), 0);
                         ASSERT_EQ(symlink(own.c_str(), (s.dir / "DIRSIZE.DAT.deadbeef").c_str()), 0);
                         ASSERT_EQ(mkfifo((s.dir / "DIRSIZE.DAT.00abcdef").c_str(), 0644), 0);
                         for (const char* name : {"DIRSIZE.DAT.deadbeef", "DIRSIZE.DAT.00abcdef"})
                             ASSERT_EQ(lchown((s.dir / name).c_str(), 1001, 1001), 0);
                     },
                     {}, {"/U", "/S"}, "022", {0, 0}, {"", ""},
                     [](const Scene& s, const RunResult&) {
                         EXPECT_EQ(Entries(s.dir),
                                   (std::set<std::string>{"A", "DIRSIZE.DAT", "DIRSIZE.DAT.lock",
                                                          "DIRSIZE.DAT.0badf00d", "DIRSIZE.DAT.0000cafe",
                                                          "DIRSIZE.DAT.deadbeef", "DIRSIZE.DAT.00abcdef"}));
                         EXPECT_EQ(ReadAll(s.dir / "DIRSIZE.DAT.0badf00d"), "another user's");
                         EXPECT_EQ(ReadAll(s.dir / "DIRSIZE.DAT.0000cafe"), History()) << "the old file's other name";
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

// A write lock of the whole file open as `fd`; false when another holds one.
bool WriteLock(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &whole) == 0;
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
    RunResult r = RunAs(Nobody, "", dir, {"/U", "/S"});
    ASSERT_EQ(r.status, 0) << r.err;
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
    EXPECT_EQ(r.err, "quentar: " + dir.Path() +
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
        bool cut;  // the new table is shorter: the file is cut to its length
    };
    const Old olds[] = {{"a longer old file", AgedHistory(5), true}, {"a shorter old file", History(), false}};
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
            // A file the new table fills to its end is not cut.
            const bool fails = *injection && (old.cut || std::strncmp(injection, "ftruncate", 9) != 0);
            if (!fails) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(saved.size(), 37u * 3) << "A and B, the aged-out directories dropped";
            } else {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.err.rfind("quentar: " + dir.Path() + "/DIRSIZE.DAT: ERROR - Cannot save file! (", 0), 0u)
                    << r.err;
                EXPECT_EQ(saved, old.image);
            }
        }
    }
}

// A user who may write a directory anyone may write to, but not the data
// file in it, plants the lock file before any run has made one: a file of
// its own that it holds locked, a second name of another user's file, held
// or not, or (where the directory is not sticky) another user's file moved
// there. A run of the file's owner (root or not) is not delayed (a wait
// would end at once under the fast clock, as a failure), saves, and changes
// neither the other user's file nor its owner or mode.
TEST(DataFile, ALockFilePlantedByOneWhoMayNotSaveStopsNoRun) {
    NeedBothUsers();
    if (IsSkipped()) return;
    constexpr uid_t Planter = 1001, Other = 1002;
    enum class Put { OwnFile, SecondName, Moved };
    struct Plant {
        const char* what;
        Put put;
        bool held;
    };
    const Plant plants[] = {
        {"a lock file of its own, held", Put::OwnFile, true},
        {"a second name of another user's file", Put::SecondName, false},
        {"a second name of another user's file, held", Put::SecondName, true},
        {"another user's file moved there", Put::Moved, false},
    };
    for (const Runner& runner : Runners) {
        for (const Plant& plant : plants) {
            SCOPED_TRACE(std::string(runner.who) + ": " + plant.what);
            ScratchDir dir, elsewhere;
            ASSERT_EQ(chmod(dir.Path().c_str(), plant.put == Put::Moved ? 0777 : 01777), 0);
            ASSERT_EQ(mkdir((dir / "A").c_str(), 0755), 0);
            PutHistory({dir, runner}, runner.uid(), 0644);
            const std::string lock = dir / "DIRSIZE.DAT.lock";
            const std::string victim = plant.put == Put::Moved ? lock : elsewhere / "victim";
            WriteAll(victim, "another user's");
            ASSERT_EQ(chown(victim.c_str(), Other, Other), 0);
            ASSERT_EQ(chmod(victim.c_str(), 0666), 0);
            if (plant.put == Put::SecondName) {
                ASSERT_EQ(link(victim.c_str(), lock.c_str()), 0);
            } else if (plant.put == Put::OwnFile) {
                WriteAll(lock, "");
                Own(lock, Planter, 0222);
            }
            std::optional<LocksHeldBy> holder;
            if (plant.held) {
                holder.emplace(dir, Planter);
                ASSERT_NE(holder->Held().find("DIRSIZE.DAT.lock write lock;"), std::string::npos) << holder->Held();
            }
            RunAndCheck({"an Update and save", nullptr, FakeTime("+0 x3000"), {"/U", "/S", "/F=r.txt"}, "022",
                         {0, 0}, {"", ""},
                         [&](const Scene& s, const RunResult&) {
                             EXPECT_NE(ReadAll(s.data()), History());
                             EXPECT_TRUE(fs::exists(s.dir / "r.txt"));
                         }},
                        {dir, runner});
            const struct stat st = StatOf(victim);
            EXPECT_EQ(st.st_uid, Other);
            EXPECT_EQ(st.st_gid, Other);
            EXPECT_EQ(st.st_mode & 07777, 0666u);
            EXPECT_EQ(ReadAll(victim), "another user's");
        }
    }
}

}  // namespace
