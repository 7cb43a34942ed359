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

}  // namespace

void SetProcessSignals() {
    Ignore(SIGPIPE);
    Ignore(SIGXFSZ);
}

SaveSignalsHeld::SaveSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, sig);
    pthread_sigmask(SIG_BLOCK, &held, &saved_);
}

SaveSignalsHeld::~SaveSignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

AllSignalsBlocked::AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
}

AllSignalsBlocked::~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace quentar
