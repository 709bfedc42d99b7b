// The agent process's own threads, as the kernel lists them: their names,
// and the processors they may run on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace nb::shell {

// The names of the threads alive in this process, main thread first.
std::vector<std::string> ThreadNames();

// Lets every thread of the process, and every thread they start later, run
// on at most `n` processors at once: the first `n` of those the process may
// use now. `n` below 1, or not below that number, changes nothing. Returns
// how many processors the threads may use afterwards.
base::Result<int> LimitProcessors(int64_t n);

}  // namespace nb::shell
