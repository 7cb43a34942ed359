// The process's signal state: the dispositions the entry point sets, and
// the two scoped masks, each undone exactly when its holder goes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/signals.h"
#include "support/run.h"

using namespace quentar;
using namespace quentar::testing;

namespace {

sigset_t CurrentMask() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

// In a child, so that this process keeps its own dispositions and limits:
// after SetProcessSignals a write to a pipe without a reader fails with
// EPIPE and one past the file size limit with EFBIG, and the writer lives
// on to say so. The child's exit status is the number of writes that did.
TEST(ProcessSignals, FailedWritesAreToldNotFatal) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SetProcessSignals();
        int told = 0;
        int ends[2];
        if (pipe(ends) != 0) _exit(100);
        close(ends[0]);
        told += write(ends[1], "x", 1) < 0 && errno == EPIPE;
        const struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(101);
        FILE* file = tmpfile();
        if (file == nullptr) _exit(102);
        told += write(fileno(file), "x", 1) < 0 && errno == EFBIG;
        _exit(told);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

// The programs themselves make the choices at their start: with standard
// output a pipe whose reader has gone, and SIGPIPE at its default action
// when they start, each ends with its own status instead of being killed
// (quentar's usage text that is lost changes nothing; quentar-export's
// version that could not be written fails its run).
TEST(ProcessSignals, BothProgramsOutliveABrokenPipe) {
    using enum Stream;
    struct Case {
        const char* program;
        const char* arg;
        int status;
    };
    ScratchDir dir;
    for (const Case& c : {Case{QUENTAR_BIN, "usage", 0}, Case{QUENTAR_EXPORT_BIN, "--version", 2}}) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(RunWithStreams(c.program, {c.arg}, dir.Path(), {Null, BrokenPipe, Null}), c.status);
    }
}

volatile sig_atomic_t delivered = 0;
void Count(int) { delivered = delivered + 1; }

// A signal that comes while a save holds them waits for the save, and is
// acted on once it is over; a signal blocked before is still blocked after.
TEST(SaveSignals, HeldUntilTheSaveIsOverThenActedOn) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        struct sigaction count {}, previous {};
        count.sa_handler = Count;
        sigemptyset(&count.sa_mask);
        ASSERT_EQ(sigaction(sig, &count, &previous), 0);
        delivered = 0;
        {
            const SaveSignalsHeld held;
            raise(sig);
            EXPECT_EQ(delivered, 0);
        }
        EXPECT_EQ(delivered, 1);
        sigaction(sig, &previous, nullptr);
    }
    // The mask that was there before comes back as it was.
    sigset_t usr1, before;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigaddset(&usr1, SIGINT);
    pthread_sigmask(SIG_BLOCK, &usr1, &before);
    { const SaveSignalsHeld held; }
    const sigset_t after = CurrentMask();
    EXPECT_TRUE(sigismember(&after, SIGUSR1));
    EXPECT_TRUE(sigismember(&after, SIGINT));
    EXPECT_FALSE(sigismember(&after, SIGTERM));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Each of the signals a save holds, sent by strace as the save flushes its
// temporary file: the program saves on and then ends by the signal, with
// the new file in place and no temporary left beside it.
TEST(SaveSignals, ASignalInTheMiddleOfASaveWaitsForIt) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        ScratchDir dir;
        ASSERT_EQ(mkdir((dir / "A").c_str(), 0755), 0);
        const std::string inject = std::string("inject=fsync:signal=") + sigabbrev_np(sig) + ":when=1";
        const RunResult r =
            quentar::testing::Run("/bin/sh",
                {"-c", "ulimit -c 0 && exec \"$@\"", "sh", "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                 "trace=fsync", "-e", inject, QUENTAR_BIN, "/U", "/S"},
                dir.Path(), {AsanOptionsWith("detect_leaks=0")});
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"A", "DIRSIZE.DAT", "DIRSIZE.DAT.lock"}));
        EXPECT_NE(ReadAll(dir / "DIRSIZE.DAT"), "");
    }
}

// While a child runs, an ending signal is taken by the wait for it, not
// acted on, until the program ends by it itself; one the program was
// started to ignore (nohup's SIGHUP) stays ignored and is never taken.
TEST(EndingSignals, TakenByTheWaitUnlessIgnoredFromTheStart) {
    struct sigaction ignore {}, count {}, previousHup {}, previousTerm {};
    ignore.sa_handler = SIG_IGN;
    count.sa_handler = Count;
    sigemptyset(&ignore.sa_mask);
    sigemptyset(&count.sa_mask);
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &previousHup), 0);
    ASSERT_EQ(sigaction(SIGTERM, &count, &previousTerm), 0);
    delivered = 0;
    {
        EndingSignalsHeld held;
        raise(SIGHUP);
        EXPECT_EQ(held.Take(1'000'000), 0);
        raise(SIGTERM);
        EXPECT_EQ(delivered, 0);
        EXPECT_EQ(held.Take(1'000'000), SIGTERM);
        EXPECT_EQ(delivered, 0);
        held.EndBy(SIGTERM);
        EXPECT_EQ(delivered, 1);
    }
    const sigset_t after = CurrentMask();
    EXPECT_FALSE(sigismember(&after, SIGTERM));
    sigaction(SIGHUP, &previousHup, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
}

bool AnyOpen(const sigset_t& mask) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH, SIGCHLD, SIGALRM, SIGUSR1, SIGPIPE})
        if (!sigismember(&mask, sig)) return true;
    return false;
}

// A thread started while every signal is blocked starts so; the thread
// that blocked them gets its own mask back, and threads it starts later
// take signals again.
TEST(WorkerSignals, ThreadsStartedMeanwhileTakeNone) {
    sigset_t none, saved;
    sigemptyset(&none);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &saved), 0);
    sigset_t inside, later;
    {
        const AllSignalsBlocked blocked;
        std::thread([&inside] { inside = CurrentMask(); }).join();
    }
    std::thread([&later] { later = CurrentMask(); }).join();
    const sigset_t after = CurrentMask();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_FALSE(AnyOpen(inside));
    EXPECT_TRUE(sigisemptyset(&later));
    EXPECT_TRUE(sigisemptyset(&after));
}

}  // namespace
