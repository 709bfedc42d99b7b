// A point in time in the default text form of the agent's messages (Go's
// time.Time String): "2006-01-02 15:04:05.999999999 -0700 MST" in local time,
// with trailing zeros of the fraction (and a bare point) dropped.
#pragma once

#include <chrono>
#include <string>

namespace nb::base {

std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace nb::base
