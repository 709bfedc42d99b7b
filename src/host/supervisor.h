// How the agent stands with the programs around it: the supervisor that may
// have started it, and the capture helper program it may start in its place
// when it lacks capture privileges.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nb::host {

// True when __NB_SUPERVISOR is set to a non-empty value: the supervisor then
// owns single-instance control, so the agent takes no process lock. The
// first call logs the answer at DEBUG. Thread-safe.
bool IsSupervisorChild();

// The capture helper program runs with capture privileges, so nobody but its
// owner and group may change it, and others may not even run it: refuses a
// file whose permissions grant group write, others write or others execute
// (anything beyond rwxr-xr--).
base::Status CheckExePermissions(const std::string& path);

// The nine permission characters of `mode` ("rwxr-x---"), without set-id and
// sticky bits.
std::string PermissionText(unsigned mode);

}  // namespace nb::host
