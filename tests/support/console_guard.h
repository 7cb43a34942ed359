// A headless console for the length of a test or a scope: started on a new
// backend of the test's choosing and given up at the end. The guard stands
// for the backend, so that a test pushes input and reads frames through it.
#pragma once

#include <memory>
#include <utility>

#include "tui/console.h"
#include "tui/headless.h"

namespace quentar::testing {

template <class Backend = HeadlessBackend>
class ConsoleGuard {
public:
    ConsoleGuard() = default;  // no console until Start
    template <class... Args>
        requires(sizeof...(Args) > 0)
    explicit ConsoleGuard(Args&&... args) {
        Start(std::forward<Args>(args)...);
    }
    ~ConsoleGuard() { Stop(); }
    ConsoleGuard(const ConsoleGuard&) = delete;
    ConsoleGuard& operator=(const ConsoleGuard&) = delete;

    // A console on a new backend built from `args`, in place of whatever
    // console ran before.
    template <class... Args>
    Backend& Start(Args&&... args) {
        auto backend = std::make_unique<Backend>(std::forward<Args>(args)...);
        backend_ = backend.get();
        ConsoleStart(std::move(backend));
        return *backend_;
    }
    // Gives the console up, with its backend; nothing when none runs.
    void Stop() {
        if (!backend_) return;
        backend_ = nullptr;
        ConsoleStop();
    }

    Backend* operator->() const { return backend_; }
    Backend& operator*() const { return *backend_; }

private:
    Backend* backend_ = nullptr;
};

}  // namespace quentar::testing
