// Ordinary file permissions for a test that runs as root.
#pragma once

#include <cstdint>

namespace quentar::testing {

// While it lives, the calling thread has no power to read or search what
// its permissions forbid (root's override is dropped from its effective
// capabilities; threads it starts meanwhile inherit that), so a test run
// as root meets permissions as an ordinary user does. Holds() is false
// when there was nothing to drop (not root) or the drop failed; the
// permissions bind then only if the test does not run as root.
class PermissionsBind {
public:
    PermissionsBind();
    ~PermissionsBind();
    PermissionsBind(const PermissionsBind&) = delete;
    PermissionsBind& operator=(const PermissionsBind&) = delete;
    bool Holds() const { return holds_; }

private:
    bool dropped_ = false;
    bool holds_ = false;
    uint32_t saved_[2] = {0, 0};
};

}  // namespace quentar::testing
