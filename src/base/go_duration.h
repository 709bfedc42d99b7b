// Durations in the text form the agent's options and outputs share with Go's
// time.Duration: "1h0m0s", "1m30s", "1.5s", "250ms", "1.5µs", "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nb::base {

// The shortest exact form: units h, m and s with a trimmed fraction of a
// second from one second up; a single unit (ms, µs, ns) below it.
std::string FormatDuration(std::chrono::nanoseconds d);

// A signed sequence of decimal numbers, each with an optional fraction and a
// unit: "300ms", "-1.5h", "2h45m". Units: ns, us (µs, μs), ms, s, m, h. A bare
// "0" is allowed. Errors, with the input quoted:
//   time: invalid duration "x"             (malformed or out of range)
//   time: missing unit in duration "x"
//   time: unknown unit "u" in duration "x"
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace nb::base
