// The process's signal state has this one owner. The entry point makes the
// process-wide choices once, before anything else runs; a save that must
// not be cut short, the wait for a child program, and threads that must
// never take the program's signals ask here for a mask that lasts as long
// as the object that holds it; a child program gets its signals as new
// from here. The terminal's own handlers, which give the screen back
// before a signal ends the program, stay with the terminal.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace quentar {

// Called once by the entry point: SIGPIPE and SIGXFSZ are ignored, so that
// a write to a reader that has gone (EPIPE) or beyond the file size limit
// of `ulimit -f` (EFBIG) fails and is told as any failed write, instead of
// ending the program unannounced.
void SetProcessSignals();

// The signals of `blocked` wait on the calling thread while the object
// lives; the thread's mask before comes back when it goes, and a signal
// that came meanwhile is acted on then.
class ScopedSignalMask {
public:
    ~ScopedSignalMask() { Release(); }
    ScopedSignalMask(const ScopedSignalMask&) = delete;
    ScopedSignalMask& operator=(const ScopedSignalMask&) = delete;

protected:
    explicit ScopedSignalMask(const sigset_t& blocked);
    // The mask as it was, now rather than when the object goes.
    void Release();
    const sigset_t& Blocked() const { return blocked_; }

private:
    sigset_t blocked_;
    sigset_t saved_;
    bool released_ = false;
};

// Ctrl-C, SIGTERM, SIGHUP and SIGQUIT wait: a save is never left half done
// with its temporary file behind.
class SaveSignalsHeld final : public ScopedSignalMask {
public:
    SaveSignalsHeld();
};

// Every signal waits, on the calling thread and on every thread it starts
// meanwhile (a thread inherits its maker's mask): the measurement's
// workers never take a signal meant for the program's own handling on its
// main thread.
class AllSignalsBlocked final : public ScopedSignalMask {
public:
    AllSignalsBlocked();
};

// The signals that end a run (SIGTERM, SIGHUP, SIGINT), held while a
// child program runs and taken by the wait for it, so that the program
// passes the signal on to the child and then ends by it as it would have
// done: the child's work never goes on after the run was stopped. A signal
// that the program was started to ignore (nohup) stays ignored.
class EndingSignalsHeld final : public ScopedSignalMask {
public:
    EndingSignalsHeld();
    // Waits up to `ns` nanoseconds (under a second) for one of them: the
    // signal, or 0.
    int Take(long ns);
    // The mask as it was, and `sig` delivered to the program itself.
    void EndBy(int sig);
};

// Sets `attributes` so that a child program starts with no signal blocked
// and with the default action for every signal whose handling this program
// changes (the process-wide choices, the terminal's handlers), whatever the
// program has blocked or redirected.
void ChildSignalsAsNew(posix_spawnattr_t& attributes);

}  // namespace quentar
