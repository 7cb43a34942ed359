// The report file against the real program, run by root and by an
// ordinary user: a symbolic link on the way is followed only where no
// other user could have made or changed it, a link swapped in and out
// while the program runs never lets root write a root-only file, a file
// that another user put in a sticky directory is not written, a FIFO whose
// reader never reads holds a run for a bounded time only, and the names of
// the program's own descriptors write through them, pipes and sockets alike.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/run.h"

using namespace quentar::testing;

namespace {

constexpr uid_t Nobody = 65534;

struct Runner {
    const char* who;
    bool root;
    uid_t uid() const { return root ? 0 : Nobody; }
    // Someone who is neither the runner nor root.
    uid_t other() const { return root ? Nobody : Nobody - 1; }
};
const Runner Runners[] = {{"root", true}, {"nobody", false}};

// The words after /usr/bin/timeout that run the program with `args` as
// `runner`, the `tools` right before it (faketime's words), ended after
// 30 s at the latest (status 124).
std::vector<std::string> CommandAs(const Runner& runner, const std::vector<std::string>& args,
                                   const std::vector<std::string>& tools = {}) {
    std::vector<std::string> command = {"30"};
    if (!runner.root) command.insert(command.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    command.insert(command.end(), tools.begin(), tools.end());
    command.push_back(QuentarForAllUsers());
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// The sanitizer's setting that lets it run under setpriv.
std::string AsanOptions() { return AsanOptionsWith("verify_asan_link_order=0"); }

// The program with `args` in `cwd` as `runner`; see CommandAs.
RunResult RunAs(const Runner& runner, const std::vector<std::string>& args, const std::string& cwd,
                const std::vector<std::string>& tools = {}) {
    return Run("/usr/bin/timeout", CommandAs(runner, args, tools), cwd, {AsanOptions()});
}

void MakeDir(const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void MakeLink(const std::string& target, const std::string& path, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

void MakeFile(const std::string& path, const std::string& data, uid_t owner, mode_t mode) {
    WriteAll(path, data);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

bool IsReport(const std::string& text) { return text.rfind("Directory   \n=====", 0) == 0; }

// Links on the way to "private/weekly.txt", the runner's own file in the
// runner's own directory: where each link stands and who made it decides
// whether it is followed. "shared" may be written by anyone, "sticky" too
// (with the sticky bit), "theirs" belongs to another user, "mine" to the
// runner.
TEST(ReportFile, LinksOnTheWayAreFollowedOnlyWhereNoOtherUserCouldHaveMadeThem) {
    NeedBothUsers();
    if (IsSkipped()) return;
    enum Maker { Runner_, Root, Other };
    struct Link {
        const char* path;
        const char* target;  // "@" stands for the scene's full path
        Maker maker;
    };
    struct Case {
        const char* what;
        std::vector<Link> links;
        const char* report;
        // "" when the report is written to private/weekly.txt; otherwise the
        // link and the reason after "ERROR - ".
        std::string refusal;
    };
    const Case cases[] = {
        {"another user's link in a directory anyone may write to",
         {{"shared/reports", "../private", Other}}, "shared/reports/weekly.txt",
         "shared/reports is a symbolic link that another user made"},
        {"the runner's own link in a directory anyone may write to",
         {{"shared/reports", "../private", Runner_}}, "shared/reports/weekly.txt",
         "shared/reports is a symbolic link in a directory that other users can write to"},
        {"the runner's own link in a sticky directory anyone may write to",
         {{"sticky/reports", "../private", Runner_}}, "sticky/reports/weekly.txt",
         "sticky/reports is a symbolic link in a directory that other users can write to"},
        {"the runner's own link in another user's directory",
         {{"theirs/reports", "../private", Runner_}}, "theirs/reports/weekly.txt",
         "theirs/reports is a symbolic link in a directory that another user owns"},
        {"a followed link that leads through another user's link",
         {{"mine/hop", "../shared/reports", Runner_}, {"shared/reports", "../private", Other}}, "mine/hop/weekly.txt",
         "mine/../shared/reports is a symbolic link that another user made"},
        {"another user's link in the file's own place",
         {{"shared/weekly.txt", "../private/weekly.txt", Other}}, "shared/weekly.txt",
         "shared/weekly.txt is a symbolic link that another user made"},
        {"the runner's own link in the runner's directory", {{"mine/reports", "../private", Runner_}},
         "mine/reports/weekly.txt", ""},
        {"root's link in the runner's directory", {{"mine/reports", "../private", Root}}, "mine/reports/weekly.txt",
         ""},
        {"an absolute link, then a relative one, in the runner's directory",
         {{"mine/abs", "@/mine/rel", Runner_}, {"mine/rel", "../private/weekly.txt", Runner_}}, "mine/abs", ""},
    };
    for (const Runner& runner : Runners) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(runner.who) + ": " + c.what);
            ScratchDir dir;
            ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
            ASSERT_NO_FATAL_FAILURE(MakeDir(dir / "shared", 0, 0777));
            ASSERT_NO_FATAL_FAILURE(MakeDir(dir / "sticky", 0, 01777));
            ASSERT_NO_FATAL_FAILURE(MakeDir(dir / "theirs", runner.other(), 0755));
            ASSERT_NO_FATAL_FAILURE(MakeDir(dir / "mine", runner.uid(), 0755));
            ASSERT_NO_FATAL_FAILURE(MakeDir(dir / "private", runner.uid(), 0700));
            ASSERT_NO_FATAL_FAILURE(MakeFile(dir / "private/weekly.txt", "before", runner.uid(), 0600));
            for (const Link& link : c.links) {
                std::string target = link.target;
                if (target[0] == '@') target.replace(0, 1, dir.Path());
                const uid_t owner = link.maker == Runner_ ? runner.uid() : link.maker == Root ? 0 : runner.other();
                ASSERT_NO_FATAL_FAILURE(MakeLink(target, dir / link.path, owner));
            }
            const RunResult r = RunAs(runner, {"/F=" + std::string(c.report)}, dir.Path());
            const std::string written = ReadAll(dir / "private/weekly.txt");
            if (c.refusal.empty()) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(IsReport(written)) << written;
            } else {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.err, "quentar: " + dir / c.report + ": ERROR - " + c.refusal + "\n");
                EXPECT_EQ(written, "before");
            }
        }
    }
}

// Another user swaps a real directory (or file) and a link to root's own
// file back and forth with one atomic exchange after another while root
// writes reports through the name: whatever moment a run sees, the
// root-only file keeps what it held. Both outcomes are seen, so the race
// was really run.
TEST(ReportFile, ALinkSwappedInAndOutNeverLetsRootWriteARootOnlyFile) {
    NeedBothUsers();
    if (IsSkipped()) return;
    struct Case {
        const char* what;
        const char* name;    // swapped with "bait"
        bool directory;      // a directory part of the report's name, or the file itself
        const char* report;
    };
    const Case cases[] = {
        {"a directory part of the name", "reports", true, "shared/reports/weekly.txt"},
        {"the file's own place", "weekly.txt", false, "shared/weekly.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(MakeDir(dir / "secret", 0, 0700));
        ASSERT_NO_FATAL_FAILURE(MakeFile(dir / "secret/weekly.txt", "root only", 0, 0600));
        ASSERT_NO_FATAL_FAILURE(MakeDir(dir / "shared", Nobody, 0777));
        const std::string swapped = dir / "shared/" + c.name;
        if (c.directory)
            ASSERT_NO_FATAL_FAILURE(MakeDir(swapped, Nobody, 0777));
        else
            ASSERT_NO_FATAL_FAILURE(MakeFile(swapped, "", Nobody, 0666));
        ASSERT_NO_FATAL_FAILURE(
            MakeLink(c.directory ? dir / "secret" : dir / "secret/weekly.txt", dir / "shared/bait", Nobody));

        const int shared = open((dir / "shared").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(shared, 0);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop.load(std::memory_order_relaxed))
                renameat2(shared, c.name, shared, "bait", RENAME_EXCHANGE);
        });
        int written = 0, refused = 0;
        for (int run = 0; run < 1000 && (written < 20 || refused < 20); ++run) {
            const RunResult r = RunQuentar({std::string("/F=") + c.report}, dir.Path());
            if (r.status == 0) ++written;
            if (r.err.find(": ERROR - ") != std::string::npos) ++refused;
            if (ReadAll(dir / "secret/weekly.txt") != "root only") {
                ADD_FAILURE() << "run " << run << " wrote the root-only file: " << r.err;
                break;
            }
        }
        stop = true;
        swapper.join();
        close(shared);
        EXPECT_EQ(ReadAll(dir / "secret/weekly.txt"), "root only");
        EXPECT_GT(written, 0);
        EXPECT_GT(refused, 0);
    }
}

// A file that someone other than the runner put in the report's place in
// a sticky directory that anyone may write to: whoever put it there could
// read the report from it (a FIFO) or read and change it afterwards (a
// file they own), so it is refused whatever the system's protected_regular
// and protected_fifos settings. The runner's own file there, the
// directory owner's, and any file in a directory without the sticky bit
// (where anyone may replace any file anyway) are written.
TEST(ReportFile, AFileAnotherUserPutInAStickyDirectoryIsNotWritten) {
    NeedBothUsers();
    if (IsSkipped()) return;
    enum Owner { TheRunner, Root, Other };
    struct Case {
        const char* what;
        const char* place;  // the file that is there before the run
        Owner owner;
        bool fifo;          // a FIFO with a reader instead of a file
        const char* report;
        std::string refusal;  // "" when the report is written into `place`
    };
    const std::string planted = " is another user's file in a sticky directory that other users can write to";
    const Case cases[] = {
        {"another user's file", "sticky/weekly.txt", Other, false, "sticky/weekly.txt", "sticky/weekly.txt" + planted},
        {"another user's FIFO that they read", "sticky/weekly.txt", Other, true, "sticky/weekly.txt",
         "sticky/weekly.txt" + planted},
        {"another user's file, reached through the runner's own link", "sticky/weekly.txt", Other, false, "mine/out",
         "mine/../sticky/weekly.txt" + planted},
        {"the runner's own file", "sticky/weekly.txt", TheRunner, false, "sticky/weekly.txt", ""},
        {"a file of the directory's owner", "sticky/weekly.txt", Root, false, "sticky/weekly.txt", ""},
        {"another user's file in a directory without the sticky bit", "shared/weekly.txt", Other, false,
         "shared/weekly.txt", ""},
    };
    for (const Runner& runner : Runners) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(runner.who) + ": " + c.what);
            ScratchDir dir;
            ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
            ASSERT_NO_FATAL_FAILURE(MakeDir(dir / "sticky", 0, 01777));
            ASSERT_NO_FATAL_FAILURE(MakeDir(dir / "shared", 0, 0777));
            ASSERT_NO_FATAL_FAILURE(MakeDir(dir / "mine", runner.uid(), 0755));
            ASSERT_NO_FATAL_FAILURE(MakeLink("../sticky/weekly.txt", dir / "mine/out", runner.uid()));
            const uid_t owner = c.owner == TheRunner ? runner.uid() : c.owner == Root ? 0 : runner.other();
            const std::string place = dir / c.place;
            int reader = -1;
            if (c.fifo) {
                ASSERT_EQ(mkfifo(place.c_str(), 0666), 0);
                ASSERT_EQ(chown(place.c_str(), owner, owner), 0);
                ASSERT_EQ(chmod(place.c_str(), 0666), 0);
                reader = open(place.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(reader, 0);
            } else {
                ASSERT_NO_FATAL_FAILURE(MakeFile(place, "before", owner, 0666));
            }
            const RunResult r = RunAs(runner, {"/F=" + std::string(c.report)}, dir.Path());
            std::string written;
            if (c.fifo) {
                char buffer[4096];
                const ssize_t n = read(reader, buffer, sizeof buffer);
                if (n > 0) written.assign(buffer, static_cast<size_t>(n));
                close(reader);
            } else {
                written = ReadAll(place);
            }
            if (c.refusal.empty()) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(IsReport(written)) << written;
            } else {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.err, "quentar: " + dir / c.report + ": ERROR - " + c.refusal + "\n");
                EXPECT_EQ(written, c.fifo ? "" : "before");
            }
        }
    }
}

// The program run as `runner` with `args` in `cwd`, its standard stream
// `stream` one end of a stream socket pair and the others /dev/null, as a
// service's output often is; the exit status and what came through the
// socket.
std::pair<int, std::string> RunWithSocketStream(const Runner& runner, const std::vector<std::string>& args,
                                                const std::string& cwd, int stream) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], stream);
    // The working directory through a shell, which then is the program.
    std::vector<std::string> words = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd,
                                      "/usr/bin/timeout"};
    const std::vector<std::string> command = CommandAs(runner, args);
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = EnvironmentWith({AsanOptions()});
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    std::string text;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    }
    close(ends[0]);
    if (spawned != 0) return {-1, ""};
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

// The names of the program's own descriptors (/dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N) write through the descriptor it holds, never
// by opening the name again: the test's pipes are root's, which an ordinary
// user (a cron job's) could not open, and a socket (a service's journal
// stream) cannot be opened by name at all. A descriptor open for reading
// only takes no report.
TEST(ReportFile, TheProgramsOwnDescriptorsTakeTheReportAsTheyAre) {
    NeedBothUsers();
    if (IsSkipped()) return;
    struct Case {
        const char* report;
        int stream;  // 1 or 2 where the report goes; 0 when refused
    };
    const Case cases[] = {{"/F=/dev/stdout", 1}, {"/F=/dev/stderr", 2},     {"/F=/dev/fd/1", 1},
                          {"/F=/dev/fd/2", 2},   {"/F=/proc/self/fd/1", 1}, {"/F=/dev/fd/0", 0}};
    for (const Runner& runner : Runners) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(runner.who) + ": " + c.report);
            ScratchDir dir;
            ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
            ASSERT_EQ(mkdir((dir / "A").c_str(), 0755), 0);
            ASSERT_EQ(RunQuentar({"/U", "/S"}, dir.Path()).status, 0);
            const std::string expected = RunQuentar({"/F=/dev/stdout"}, dir.Path()).out;
            ASSERT_EQ(expected.rfind("Directory      ", 0), 0u) << expected;
            ASSERT_NE(expected.find("\nA    "), std::string::npos) << expected;

            const RunResult r = RunAs(runner, {c.report}, dir.Path());
            if (c.stream == 0) {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.err, "quentar: /dev/fd/0: cannot write the report: Bad file descriptor\n");
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(c.stream == 1 ? r.out : r.err, expected);
            EXPECT_EQ(c.stream == 1 ? r.err : r.out, "");
            const auto [status, text] = RunWithSocketStream(runner, {c.report}, dir.Path(), c.stream);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(text, expected) << "through a socket";
        }
    }
}

// A FIFO whose reader opened it and then never reads, already full: the
// report waits for it a bounded time (two minutes, passed quickly on
// faketime's fast clock) and fails with the reason; the save before it
// was done all the same.
TEST(ReportFile, AFifoThatIsNeverReadFailsAfterABoundedWait) {
    NeedBothUsers();
    if (IsSkipped()) return;
    for (const Runner& runner : Runners) {
        SCOPED_TRACE(runner.who);
        ScratchDir dir;
        ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
        ASSERT_EQ(mkdir((dir / "A").c_str(), 0755), 0);
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
        ASSERT_EQ(chmod((dir / "fifo").c_str(), 0666), 0);
        const int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const int filler = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(filler, 0);
        const std::string block(4096, 'x');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
        const RunResult r = RunAs(runner, {"/U", "/S", "/F=fifo"}, dir.Path(), FakeTime("+0 x3000"));
        close(filler);
        close(reader);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "quentar: " + dir / "fifo" + ": cannot write the report: nothing read the report within 2 minutes\n");
        EXPECT_EQ(ReadAll(dir / "DIRSIZE.DAT").size(), 2u * 37);
    }
}

}  // namespace
