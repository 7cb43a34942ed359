// The process-wide signal dispositions and the scoped masks.
#include "platform/signals.h"

#include <pthread.h>

#include <ctime>
#include <initializer_list>

namespace quentar {

namespace {

void Ignore(int sig) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(sig, &ignore, nullptr);
}

sigset_t SaveSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, sig);
    return held;
}

// SIGTERM, SIGHUP and SIGINT, but for one the program was started to
// ignore.
sigset_t EndingSignals() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        struct sigaction current {};
        // Asks for the current disposition without changing it. The handler field has meaning only
        // when SA_SIGINFO is off, so that flag is tested first. An ignored signal stays out of the
        // set because, once blocked, it could still be queued and Take would return it.
        if (sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_IGN)
            continue;
        sigaddset(&ending, sig);
    }
    return ending;
}

sigset_t EverySignal() {
    sigset_t all;
    sigfillset(&all);
    return all;
}

}  // namespace

void SetProcessSignals() {
    Ignore(SIGPIPE);
    Ignore(SIGXFSZ);
}

ScopedSignalMask::ScopedSignalMask(const sigset_t& blocked) : blocked_(blocked) {
    // SIG_BLOCK adds to the thread's mask, so signals an outer holder blocked stay blocked.
    pthread_sigmask(SIG_BLOCK, &blocked_, &saved_);
}

void ScopedSignalMask::Release() {
    // EndBy releases early and the destructor releases again; the flag keeps the second call from
    // overwriting later mask changes.
    if (released_) return;
    released_ = true;
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

SaveSignalsHeld::SaveSignalsHeld() : ScopedSignalMask(SaveSignals()) {}

AllSignalsBlocked::AllSignalsBlocked() : ScopedSignalMask(EverySignal()) {}

EndingSignalsHeld::EndingSignalsHeld() : ScopedSignalMask(EndingSignals()) {}

int EndingSignalsHeld::Take(long ns) {
    const struct timespec pause {0, ns};
    // Takes the pending signal off the queue, so no handler runs for it. Timeout and interruption
    // both return -1, which becomes 0, possibly before `ns` has passed.
    const int sig = sigtimedwait(&Blocked(), nullptr, &pause);
    return sig > 0 ? sig : 0;
}

void EndingSignalsHeld::EndBy(int sig) {
    // While still blocked, the raised signal would only stay pending.
    Release();
    raise(sig);
}

void ChildSignalsAsNew(posix_spawnattr_t& attributes) {
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored dispositions survive an exec, so SIGPIPE and SIGXFSZ would otherwise stay ignored in
    // the child.
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The two sets take effect only through these flags, which replace any set on `attributes`
    // before.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace quentar
