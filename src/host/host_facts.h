// Small facts about the host and this process, read from /proc and system calls.
// All readers report failures as results and never log; they run at start-up.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nb::host {

// The kernel release (/proc/sys/kernel/osrelease) up to its first line feed.
base::Result<std::string> GetOsRelease();

// Whether this process may capture packets itself. Level 0: always; level 1 or more:
// when running as root; level 2 also accepts a non-root process holding CAP_NET_RAW in
// its effective capability set.
bool CurrentProcessHasPrivileges(int level);

// Whether a /proc/<pid>/status text shows CAP_NET_RAW in its "CapEff:" mask.
bool StatusHasNetRaw(std::string_view status);

// The target of a symbolic link, of any length. Errors read "readlink <path>: <cause>".
base::Result<std::string> Readlink(const std::string& path);

}  // namespace nb::host
