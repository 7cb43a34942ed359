// The process-wide signal dispositions and the scoped masks.
#include "platform/signals.h"

#include <pthread.h>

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

ScopedSignalMask::ScopedSignalMask(const sigset_t& blocked) { pthread_sigmask(SIG_BLOCK, &blocked, &saved_); }

ScopedSignalMask::~ScopedSignalMask() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

SaveSignalsHeld::SaveSignalsHeld() : ScopedSignalMask(SaveSignals()) {}

AllSignalsBlocked::AllSignalsBlocked() : ScopedSignalMask(EverySignal()) {}

}  // namespace quentar
