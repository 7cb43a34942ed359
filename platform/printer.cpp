// The printer stream over CUPS: the whole report is handed to `lp` as one
// job. `lp` is started directly (no shell) and reads the report from an
// anonymous in-memory file rather than a pipe, so a client that fails
// early can neither block the program nor kill it with SIGPIPE; its error
// output goes to a second such file and becomes the reason shown to the
// user.
#include "platform/printer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/descriptor.h"
#include "platform/system.h"

extern char** environ;

namespace quentar {

namespace {

constexpr const char* PrintClient = "lp";
// Where the client is looked for: the folder the CUPS client package puts
// it in, then the usual ones, never the caller's PATH. An empty or relative
// entry there is the current directory, the watched one, where any user
// who may write there could put an `lp` for root's cron run to start.
constexpr const char* PrintClientFolders[] = {"/usr/bin", "/usr/local/bin", "/bin"};
// How long the client may take to end once the program passes on the
// signal that ends it, before it is killed.
constexpr long SignalGraceNs = 2'000'000'000;
constexpr size_t MaxReasonBytes = 4096;
// How long the client may take to hand the job over. A spooler answers in
// well under a second; one that accepts the connection and then says
// nothing would otherwise keep a cron run (or the console) waiting forever.
constexpr int PrintClientSeconds = 120;

// What the client wrote to its error output, on one line.
std::string ReadReason(int fd) {
    std::string text;
    if (lseek(fd, 0, SEEK_SET) != 0) return text;
    char buffer[512];
    while (text.size() < MaxReasonBytes) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    std::string line;
    for (char ch : text) {
        if (ch == '\n' || ch == '\r') {
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else {
            line += ch;
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// The signals that end a run (SIGTERM, SIGHUP, SIGINT), blocked on the
// calling thread while the client runs and taken by its wait, so that the
// program passes the signal on to the client and then ends by it as it
// would have done: the job never goes out after the run was stopped. A
// signal that the program was started to ignore (nohup) stays ignored.
class EndingSignals {
public:
    EndingSignals() {
        sigemptyset(&set_);
        for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
            struct sigaction current {};
            if (sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
                current.sa_handler == SIG_IGN)
                continue;
            sigaddset(&set_, sig);
        }
        pthread_sigmask(SIG_BLOCK, &set_, &saved_);
    }
    ~EndingSignals() { Release(); }
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    // Waits up to `ns` for one of them: the signal, or 0.
    int Take(long ns) {
        const struct timespec pause {0, ns};
        const int sig = sigtimedwait(&set_, nullptr, &pause);
        return sig > 0 ? sig : 0;
    }
    // The mask as it was, and `sig` delivered to the program itself.
    void EndBy(int sig) {
        Release();
        raise(sig);
    }

private:
    void Release() {
        if (released_) return;
        released_ = true;
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }

    sigset_t set_;
    sigset_t saved_;
    bool released_ = false;
};

constexpr long PollNs = 50'000'000;

// Waits until the client `pid` has ended, killing it after `graceNs`.
void ReapClient(pid_t pid, int& status, long graceNs) {
    for (long waited = 0;; waited += PollNs) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return;
        if (waited >= graceNs) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        const struct timespec pause {0, PollNs};
        nanosleep(&pause, nullptr);
    }
}

// Waits for the client to end, at most PrintClientSeconds; a client that
// takes longer is ended (SIGTERM, then SIGKILL) and the wait fails. Polled a
// few times a second, so the bound needs neither a timer nor an alarm. A
// signal that ends the run ends the client first (see EndingSignals).
bool WaitForClient(pid_t pid, EndingSignals& signals, int& status, std::string& error) {
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) {
            error = std::string("cannot wait for ") + PrintClient + ": " + SystemError(errno);
            return false;
        }
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= PrintClientSeconds) {
            kill(pid, SIGTERM);
            ReapClient(pid, status, SignalGraceNs);
            error = std::string(PrintClient) + " did not finish handing the job to the print spooler within " +
                    std::to_string(PrintClientSeconds / 60) + " minutes and was stopped";
            return false;
        }
        if (const int sig = signals.Take(PollNs)) {
            kill(pid, sig);
            ReapClient(pid, status, SignalGraceNs);
            signals.EndBy(sig);
            // Still here: the program's own handler chose to go on.
            error = std::string(PrintClient) + " was stopped by signal " + std::to_string(sig) + " (" +
                    strsignal(sig) + ")";
            return false;
        }
    }
}

// The client's path: the first of PrintClientFolders that holds it.
std::string FindClient() {
    for (const char* folder : PrintClientFolders) {
        const std::string path = std::string(folder) + "/" + PrintClient;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// Runs the client with the given descriptors as its standard input and
// error output; its standard output (the job number) is discarded.
bool RunClient(char* const argv[], int input, int errors, int& status, std::string& error) {
    const std::string path = FindClient();
    if (path.empty()) {
        error = std::string("cannot run ") + PrintClient + ": " + SystemError(ENOENT);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);

    // The client starts with ordinary signal handling whatever the console
    // has blocked or redirected, and whatever the wait below holds back.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    EndingSignals signals;  // before the client exists, so that none is missed
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        error = "cannot run " + path + ": " + SystemError(spawned);
        return false;
    }
    return WaitForClient(pid, signals, status, error);
}

}  // namespace

bool SubmitPrintJob(const std::string& data, const std::string& title, std::string& error) {
    Descriptor input(memfd_create("quentar-report", MFD_CLOEXEC));
    Descriptor errors(memfd_create("quentar-lp-errors", MFD_CLOEXEC));
    if (input.Get() < 0 || errors.Get() < 0) {
        error = "cannot prepare the print job: " + SystemError(errno);
        return false;
    }
    if (!WriteAll(input.Get(), data.data(), data.size()) || lseek(input.Get(), 0, SEEK_SET) != 0) {
        error = "cannot prepare the print job: " + SystemError(errno);
        return false;
    }

    // Plain text: a raw queue passes it through untouched, a queue with a
    // driver converts it for its printer.
    std::string client = PrintClient;
    std::string titleOption = "-t";
    std::string jobTitle = title;
    std::string formatOption = "-o";
    std::string format = "document-format=text/plain";
    char* const argv[] = {client.data(), titleOption.data(), jobTitle.data(), formatOption.data(),
                          format.data(), nullptr};

    int status = 0;
    if (!RunClient(argv, input.Get(), errors.Get(), status, error)) return false;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;

    error = ReadReason(errors.Get());
    if (error.empty()) {
        if (WIFEXITED(status))
            error = std::string(PrintClient) + " ended with status " + std::to_string(WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            error = std::string(PrintClient) + " was ended by signal " + std::to_string(WTERMSIG(status)) +
                    " (" + strsignal(WTERMSIG(status)) + ")";
        else
            error = std::string(PrintClient) + " failed";
    }
    return false;
}

}  // namespace quentar
