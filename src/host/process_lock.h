// The process lock: keeps two agents for the same host from running at once.
//
// The lock is an exclusive advisory lock on an empty file in the lock
// directory. Its descriptor stays open (and locked) until the process ends,
// so the kernel releases it however the process dies; the file itself is
// never removed.
#pragma once

#include <string>

#include "base/result.h"

namespace nb::host {

// Creates `dir` (and its parents) when missing, then locks the file `name`
// in it without waiting. A directory that cannot be created ends the process
// (FATAL, status 1); an open error or a lock held elsewhere is returned.
// Thread-safe; each successful call keeps one more descriptor for the
// process's life.
base::Status LockProcess(const std::string& dir, const std::string& name);

}  // namespace nb::host
