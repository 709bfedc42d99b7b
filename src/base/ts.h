// Whole-second time stamps as the agent reports them everywhere: an unsigned
// 32-bit count of seconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace nb::base {

using Ts = uint32_t;

// The current wall-clock time in whole seconds.
Ts Now();

// The point in time (UTC) of a time stamp.
inline std::chrono::system_clock::time_point Time(Ts t) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(t));
}

// The whole second of a point in time, as samples and API records stamp it.
inline Ts SecondOf(std::chrono::system_clock::time_point t) {
  return static_cast<Ts>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// A second in [t, t + n) chosen by hashing t (or t + offset): tasks that all
// start at the same second spread their periodic work deterministically. The
// hash is the first 4 bytes (big-endian) of the MD5 of t + offset written as
// 4 big-endian bytes. n = 0 returns t.
Ts RandomlyWithinNext(Ts t, uint32_t n, std::optional<uint32_t> offset = std::nullopt);

}  // namespace nb::base
