/*
 * Drops the two capabilities that let a process bypass file permission checks while a
 * PermissionsBind lives, so that permission bits apply even to root, and raises them again in the
 * destructor.
 */
#include "support/permissions.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quentar::testing {

namespace {

constexpr uint32_t Overrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool GetCaps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool SetCaps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

PermissionsBind::PermissionsBind() {
    __user_cap_data_struct data[2] = {};
    if (!GetCaps(data)) return;
    // With neither override in effect there is nothing to drop or restore; permissions are taken
    // to hold unless the effective user is root.
    if ((data[0].effective & Overrides) == 0) {
        holds_ = geteuid() != 0;
        return;
    }
    saved_[0] = data[0].effective;
    saved_[1] = data[1].effective;
    // Only the effective set shrinks. The permitted set keeps both bits, without which the
    // destructor couldn't raise them again.
    data[0].effective &= ~Overrides;
    dropped_ = holds_ = SetCaps(data);
}

PermissionsBind::~PermissionsBind() {
    if (!dropped_) return;
    __user_cap_data_struct data[2] = {};
    if (!GetCaps(data)) return;
    data[0].effective = saved_[0];
    data[1].effective = saved_[1];
    SetCaps(data);
}

}  // namespace quentar::testing
