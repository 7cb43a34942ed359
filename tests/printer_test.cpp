// Printing for real: each test starts a private CUPS scheduler (its own
// configuration folder, a socket file, CUPS_SERVER pointing at it) with one
// raw queue whose device is a listener of the test on loopback, makes it
// the default, runs the real program in batch mode and compares the bytes
// that arrive. The system's own scheduler is never used.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"

using namespace quentar::testing;

namespace {

const std::string Rule = std::string(78, '=');

// The path of an installed program, looked up in PATH and the sbin folders
// (lpadmin and cupsd live there, often outside an ordinary user's PATH).
std::string FindProgram(const std::string& name) {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

// A printer on loopback: every connection is one job, complete when the
// sender closes its side.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
        stop_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Listener() {
        const uint64_t one = 1;
        if (write(stop_, &one, sizeof one) < 0) {
        }
        thread_.join();
        close(fd_);
        close(stop_);
    }
    int Port() const { return port_; }

    // Whether a client has connected within the time given.
    bool AwaitConnection(std::chrono::seconds patience) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, patience, [this] { return connections_ > 0; });
    }
    // Whether every client that connected has closed its side within the
    // time given, whatever it sent.
    bool AwaitClosed(std::chrono::seconds patience) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, patience, [this] { return connections_ > 0 && closed_ == connections_; });
    }

    // The next job's bytes; false when none arrives within the time given.
    bool NextJob(std::string& bytes, std::chrono::seconds patience) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!arrived_.wait_for(lock, patience, [this] { return !jobs_.empty(); })) return false;
        bytes = jobs_.front();
        jobs_.pop_front();
        return true;
    }

private:
    // Returns false when told to stop.
    bool Wait(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0)
            if (errno != EINTR) return false;
        return !(fds[1].revents & POLLIN);
    }
    void Serve() {
        while (Wait(fd_)) {
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++connections_;
                arrived_.notify_all();
            }
            std::string bytes;
            char buffer[4096];
            bool complete = false;
            while (Wait(client)) {
                const ssize_t n = read(client, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    complete = n == 0;
                    break;
                }
                bytes.append(buffer, static_cast<size_t>(n));
            }
            close(client);
            if (!complete) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++closed_;
                arrived_.notify_all();
            }
            // The socket backend may probe the port without sending a job.
            if (bytes.empty()) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(bytes);
            arrived_.notify_all();
        }
    }

    int fd_ = -1;
    int stop_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> jobs_;
    int connections_ = 0;
    int closed_ = 0;
};

// A scheduler of the test's own; the client environment of this process
// (and so of the program it runs) points at it alone.
class PrivateSpooler {
public:
    explicit PrivateSpooler(int printerPort) {
        // The scheduler runs its backends as an unprivileged user that must
        // reach the spool folder inside.
        chmod(dir_.Path().c_str(), 0755);
        for (const char* sub : {"spool", "cache", "state", "log", "tmp"}) mkdir((dir_ / sub).c_str(), 0755);
        socket_ = dir_ / "cups.sock";
        WriteAll(dir_ / "cupsd.conf",
                 "Listen " + socket_ + "\n"
                 "Browsing No\nWebInterface No\nLogLevel info\nDefaultPolicy open\n"
                 "<Policy open>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n");
        WriteAll(dir_ / "cups-files.conf",
                 "ServerRoot " + dir_.Path() + "\nRequestRoot " + (dir_ / "spool") + "\nCacheDir " +
                     (dir_ / "cache") + "\nStateDir " + (dir_ / "state") + "\nTempDir " + (dir_ / "tmp") +
                     "\nErrorLog " + (dir_ / "log/error_log") + "\nAccessLog " + (dir_ / "log/access_log") +
                     "\nPageLog " + (dir_ / "log/page_log") + "\nPrintcap " + (dir_ / "printcap") + "\n");

        // The client side: this scheduler, no user or system defaults.
        setenv("CUPS_SERVER", socket_.c_str(), 1);
        setenv("CUPS_SERVERROOT", dir_.Path().c_str(), 1);
        setenv("HOME", dir_.Path().c_str(), 1);
        unsetenv("PRINTER");
        unsetenv("LPDEST");

        const std::string cupsd = FindProgram("cupsd");
        if (cupsd.empty()) throw std::runtime_error("cupsd is not installed (package cups-daemon)");
        pid_ = fork();
        if (pid_ == 0) {
            const std::string conf = dir_ / "cupsd.conf";
            const std::string files = dir_ / "cups-files.conf";
            execl(cupsd.c_str(), "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr);
            _exit(127);
        }
        if (!AwaitScheduler()) throw std::runtime_error("the private scheduler did not start:\n" + Log());
        device_ = "socket://127.0.0.1:" + std::to_string(printerPort);
        AddQueue(QueueName);
        Admin({"-d", QueueName});
    }
    ~PrivateSpooler() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    PrivateSpooler(const PrivateSpooler&) = delete;
    PrivateSpooler& operator=(const PrivateSpooler&) = delete;

    // A raw queue on the test's printer.
    void AddQueue(const std::string& name) { Admin({"-p", name, "-E", "-v", device_, "-m", "raw"}); }
    void Admin(const std::vector<std::string>& args) {
        const RunResult r = Run(FindProgram("lpadmin"), args, dir_.Path());
        if (r.status != 0) throw std::runtime_error("lpadmin failed: " + r.err);
    }
    std::string Log() const { return ReadAll(dir_ / "log/error_log"); }
    std::string SpoolFile(const std::string& name) const { return dir_ / ("spool/" + name); }

    static constexpr const char* QueueName = "QuentarTest";

private:
    bool AwaitScheduler() {
        const std::string lpstat = FindProgram("lpstat");
        for (int attempt = 0; attempt < 300; ++attempt) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (Exists(socket_) && Run(lpstat, {"-r"}, dir_.Path()).status == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    ScratchDir dir_;
    std::string socket_;
    std::string device_;
    pid_t pid_ = -1;
};

// DIRSIZE.DAT images built field by field.
std::string Header(int count, std::vector<std::vector<int>> dates) {
    std::string h(37, '\0');
    h[0] = static_cast<char>(count & 0xFF);
    h[1] = static_cast<char>(count >> 8);
    h[10] = 2;
    for (size_t k = 0; k < dates.size(); ++k) {
        const int year = dates[k][0];
        h[13 + 4 * k] = static_cast<char>(year & 0xFF);
        h[14 + 4 * k] = static_cast<char>(year >> 8);
        h[15 + 4 * k] = static_cast<char>(dates[k][1]);  // day
        h[16 + 4 * k] = static_cast<char>(dates[k][2]);  // month
    }
    return h;
}

std::string Record(const std::string& name, std::vector<int32_t> sizes) {
    std::string r(37, '\0');
    r.replace(0, name.size(), name);
    for (size_t k = 0; k < sizes.size(); ++k)
        for (int b = 0; b < 4; ++b)
            r[13 + 4 * k + b] = static_cast<char>((static_cast<uint32_t>(sizes[k]) >> (8 * b)) & 0xFF);
    return r;
}

class PrinterTest : public ::testing::Test {
protected:
    std::string JobOrFail() {
        std::string bytes;
        if (!printer_.NextJob(bytes, std::chrono::seconds(60)))
            ADD_FAILURE() << "no job reached the printer; scheduler log:\n" << spooler_.Log();
        return bytes;
    }

    Listener printer_;
    PrivateSpooler spooler_{printer_.Port()};
    ScratchDir work_;
};

TEST_F(PrinterTest, ReportReachesTheDefaultQueueByteForByte) {
    // Newest date 12-21-124, an Update whose listing failed, then 09-29-93.
    WriteAll(work_ / "DIRSIZE.DAT",
             Header(3, {{124, 21, 12}, {0, 0, 0}, {93, 29, 9}}) + Record("SRC", {1234567, -1, 0}) +
                 Record("ABCDEFGH.XYZ", {-2, -1, -3}) + Record("tmp", {0, -1, 5}));
    RunResult r = RunQuentar({"/P"}, work_.Path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(JobOrFail(), "Directory      12-21-124   00-00-00   09-29-93\n\r" + Rule + "\n\r" +
                               "SRC            1234567K       N/A          0K\n\r"
                               "ABCDEFGH.XYZ     ERROR        N/A     TOOBIG \n\r"
                               "tmp                  0K       N/A          5K\n\r" +
                               std::string(55, '\n'));

    // Without a data file: the report of the empty table, as a job of its own.
    ScratchDir empty;
    r = RunQuentar({"/p"}, empty.Path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(JobOrFail(), "Directory   \n\r" + Rule + "\n\r" + std::string(58, '\n'));
}

TEST_F(PrinterTest, UpdatePrintAndFileInOneRun) {
    mkdir((work_ / "alpha").c_str(), 0755);
    mkdir((work_ / "Beta").c_str(), 0755);
    const RunResult r = RunQuentar({"/F=Out.txt", "/P", "/U"}, work_.Path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const std::string file = ReadAll(work_ / "Out.txt");
    EXPECT_FALSE(Exists(work_ / "OUT.TXT"));
    const std::string job = JobOrFail();
    // Both carry the fresh measurement: a dated column and both names.
    EXPECT_EQ(file.substr(0, 15), "Directory      ");
    EXPECT_NE(file.find("\nalpha       "), std::string::npos) << file;
    EXPECT_NE(file.find("\nBeta        "), std::string::npos) << file;
    EXPECT_EQ(file.find('\r'), std::string::npos) << "a report file has Unix line ends";
    // The same text with the printer's line ends, its page filled up to 60 lines.
    std::string printed;
    for (char ch : file) {
        printed += ch;
        if (ch == '\n') printed += '\r';
    }
    EXPECT_NE(job.find("\n\ralpha       "), std::string::npos) << job;
    EXPECT_EQ(job, printed + std::string(56, '\n'));

    // The file is written after the job was handed over (the scheduler keeps
    // the job's document for a while; where the test may see it).
    struct stat document {};
    struct stat report {};
    if (stat(spooler_.SpoolFile("d00001-001").c_str(), &document) == 0 &&
        stat((work_ / "Out.txt").c_str(), &report) == 0) {
        const auto at = [](const struct stat& s) { return s.st_mtim.tv_sec * 1000000000LL + s.st_mtim.tv_nsec; };
        EXPECT_GE(at(report), at(document));
    }
}

TEST_F(PrinterTest, RefusedJobAndMissingDefaultAreReportedAndTheFileStillWritten) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
        const char* reason;
    };
    // Run the cases in this order: the last one removes the default queue.
    const Case cases[] = {
        {"unknown queue named by PRINTER", {"PRINTER=NoSuchQueue"}, "does not exist"},
        {"no default queue", {}, "No default destination"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.env.empty()) {
            spooler_.AddQueue("Other");
            spooler_.Admin({"-d", "Other"});
            spooler_.Admin({"-x", "Other"});
        }
        const RunResult r = RunQuentar({"/P", "/F=report.txt"}, work_.Path(), c.env);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("cannot print the report"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(ReadAll(work_ / "report.txt"), "Directory   \n" + Rule + "\n");
        std::remove((work_ / "report.txt").c_str());
    }
    std::string stray;
    EXPECT_FALSE(printer_.NextJob(stray, std::chrono::seconds(0)));
}

// The client environment that makes lp talk to `server` and nothing else
// (PRINTER and LPDEST are taken out of this process's own).
std::vector<std::string> ClientEnv(const std::string& server, const ScratchDir& home) {
    unsetenv("PRINTER");
    unsetenv("LPDEST");
    return {"CUPS_SERVER=" + server, "CUPS_SERVERROOT=" + home.Path(), "HOME=" + home.Path()};
}

// The same for a listener on loopback that never answers.
std::vector<std::string> SilentServerEnv(const Listener& server, const ScratchDir& home) {
    return ClientEnv("127.0.0.1:" + std::to_string(server.Port()), home);
}

// No scheduler behind CUPS_SERVER, or no lp client at all (its start made
// to fail): the reason goes to standard error, the status is 2, and the
// report file is still written.
TEST(Printer, MissingSpoolerOrClientIsReportedWithStatusTwo) {
    struct Case {
        const char* what;
        bool hideClient;
        const char* reason;
    };
    const Case cases[] = {
        {"CUPS_SERVER pointing nowhere", false, "cannot print the report: "},
        {"no lp client", true, "cannot print the report: cannot run /usr/bin/lp: No such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir work;
        std::vector<std::string> env = ClientEnv(work / "no-such-folder/cups.sock", work);
        env.push_back(AsanOptionsWith("detect_leaks=0"));
        const std::vector<std::string> args = {"/P", "/F=Report.TXT"};
        RunResult r;
        if (c.hideClient) {
            std::vector<std::string> traced = {"-f",      "-qq", "-o", "/dev/null", "-P", "/usr/bin/lp", "-e",
                                               "trace=execve", "-e", "inject=execve:error=ENOENT", QUENTAR_BIN};
            traced.insert(traced.end(), args.begin(), args.end());
            r = quentar::testing::Run("/usr/bin/strace", traced, work.Path(), env);
        } else {
            r = RunQuentar(args, work.Path(), env);
        }
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_GT(r.err.size(), std::string("quentar: cannot print the report: \n").size()) << r.err;
        EXPECT_EQ(ReadAll(work / "Report.TXT"), "Directory   \n" + Rule + "\n");
    }
}

// The print client is started from the folder the CUPS client package
// installs it in, never through PATH: an empty or relative entry there
// (the current directory, which other users may write to) would run an
// `lp` planted in the watched directory.
TEST(Printer, TheClientNeverComesFromTheCurrentDirectory) {
    const char* const paths[] = {":/usr/bin", ".:/usr/bin", "/usr/bin:", "bin:/usr/bin", ""};
    for (const char* path : paths) {
        SCOPED_TRACE(std::string("PATH=") + path);
        ScratchDir work;
        ASSERT_EQ(mkdir((work / "bin").c_str(), 0755), 0);
        for (const char* planted : {"lp", "bin/lp"}) {
            WriteAll(work / planted, "#!/bin/sh\ntouch '" + work / "planted-lp-ran" + "'\n");
            ASSERT_EQ(chmod((work / planted).c_str(), 0755), 0);
        }
        std::vector<std::string> env = ClientEnv(work / "no-cups.sock", work);
        env.push_back("PATH=" + std::string(path));
        const RunResult r = RunQuentar({"/P"}, work.Path(), env);
        EXPECT_FALSE(Exists(work / "planted-lp-ran"));
        EXPECT_EQ(r.status, 2);
        // The reason is the real client's own.
        EXPECT_EQ(r.err.rfind("quentar: cannot print the report: lp: ", 0), 0u) << r.err;
    }
}

// A client that never finishes (a spooler that accepts the connection and
// then says nothing) is stopped after two minutes, which faketime's fast
// clock makes a fraction of a second: the run ends with the reason and
// status 2 instead of hanging, and the report file is still written. lp
// keeps the real clock: its own timeouts would otherwise come first.
TEST(Printer, AClientThatNeverFinishesIsStopped) {
    ScratchDir work;
    Listener silent;
    // faketime's library comes before the sanitizer's runtime.
    std::vector<std::string> args = {"30"};
    for (const std::string& word : FakeTime("+0 x3000")) args.push_back(word);
    args.insert(args.end(), {QUENTAR_BIN, "/P", "/F=Report.TXT"});
    std::vector<std::string> env = SilentServerEnv(silent, work);
    env.insert(env.end(), {"FAKETIME_SKIP_CMDS=lp", AsanOptionsWith("verify_asan_link_order=0")});
    const RunResult r = quentar::testing::Run("/usr/bin/timeout", args, work.Path(), env);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "quentar: cannot print the report: lp did not finish handing the job to the print spooler "
                     "within 2 minutes and was stopped\n");
    EXPECT_EQ(ReadAll(work / "Report.TXT"), "Directory   \n" + Rule + "\n");
}

// The processes whose parent is `pid`.
std::vector<pid_t> Children(pid_t pid) {
    std::vector<pid_t> children;
    const std::string list =
        ReadAll("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = list.find(' ', at);
        if (end == std::string::npos) break;
        children.push_back(static_cast<pid_t>(std::stol(list.substr(at, end - at))));
        at = end + 1;
    }
    return children;
}

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The program in `cwd` with `args` and `env` added, standard streams on
// /dev/null and the ending signals at their defaults, not waited for.
pid_t StartQuentar(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& env) {
    std::vector<std::string> words = {QUENTAR_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> entries = EnvironmentWith(env);
    const pid_t pid = fork();
    if (pid == 0) {
        for (int sig : {SIGTERM, SIGHUP, SIGINT}) signal(sig, SIG_DFL);
        const int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv, envp;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        for (std::string& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// A run ended by SIGTERM, SIGHUP or SIGINT while lp waits for a spooler
// that never answers takes lp with it and ends by that signal: lp is gone
// and its connection closed by then, so no job can go out afterwards.
TEST(Printer, ABatchRunEndedByASignalTakesTheClientWithIt) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        ScratchDir work;
        Listener silent;
        const pid_t pid = StartQuentar({"/P"}, work.Path(), SilentServerEnv(silent, work));
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(silent.AwaitConnection(std::chrono::seconds(30)));
        const std::vector<pid_t> clients = Children(pid);
        ASSERT_EQ(clients.size(), 1u);
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(Gone(clients[0])) << "lp outlived the run";
        EXPECT_TRUE(silent.AwaitClosed(std::chrono::seconds(20))) << "lp's connection is still open";
        if (!Gone(clients[0])) kill(clients[0], SIGKILL);
    }
}

// The same in the console, in tmux: Print, Printer, Yes shows "Printing..."
// while lp waits (drawn before the client starts, however long it takes);
// SIGTERM or SIGHUP then ends the program and lp with it.
TEST(Printer, AConsoleEndedByASignalTakesTheClientWithIt) {
    if (FindProgram("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        ScratchDir work;
        Listener silent;
        const std::string server = "quentar-printer-" + std::to_string(getpid());
        const auto tmux = [&](const std::string& words) {
            return ShellOutput("tmux -L " + server + " -f /dev/null " + words + " 2>/dev/null");
        };
        std::string env;
        for (const std::string& entry : SilentServerEnv(silent, work)) env += " '" + entry + "'";
        // The shell stays, and so does the terminal: its end would hang up
        // lp on its own.
        tmux("new-session -d -x 80 -y 25 \"cd '" + work.Path() + "' && env TERM=xterm-256color LC_ALL=C.UTF-8" + env +
             " '" + QUENTAR_BIN + "'; exec sleep 600\"");
        const auto awaitText = [&](const std::string& text) {
            for (int i = 0; i < 300; ++i) {
                if (tmux("capture-pane -p").find(text) != std::string::npos) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return false;
        };
        EXPECT_TRUE(awaitText("Current Dir:"));
        const std::vector<pid_t> shell =
            Children(static_cast<pid_t>(std::atol(tmux("display -p '#{pane_pid}'").c_str())));
        ASSERT_EQ(shell.size(), 1u);
        const pid_t pid = shell[0];
        tmux("send-keys p");
        EXPECT_TRUE(awaitText("Print to Printer or File?"));
        tmux("send-keys p");
        EXPECT_TRUE(awaitText("Is the printer ready?"));
        tmux("send-keys y");
        EXPECT_TRUE(awaitText("Printing..."));
        ASSERT_TRUE(silent.AwaitConnection(std::chrono::seconds(30)));
        // On the terminal while lp still works, the dialog's buttons gone.
        const std::string screen = tmux("capture-pane -p");
        EXPECT_NE(screen.find("Printing..."), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Yes"), std::string::npos) << screen;
        const std::vector<pid_t> clients = Children(pid);
        ASSERT_EQ(clients.size(), 1u);
        kill(pid, sig);
        for (int i = 0; i < 300 && !Gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(Gone(pid)) << "the console did not end";
        EXPECT_TRUE(Gone(clients[0])) << "lp outlived the run";
        EXPECT_TRUE(silent.AwaitClosed(std::chrono::seconds(20))) << "lp's connection is still open";
        if (!Gone(clients[0])) kill(clients[0], SIGKILL);
        tmux("kill-server");
    }
}

}  // namespace
