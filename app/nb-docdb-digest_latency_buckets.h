// Operation latencies counted in buckets on a log scale, in 1-2-5 steps:
// below 10 us, 10-20 us, 20-50 us, 50-100 us, ... 5-10 s, and 10 s or more.
// The report draws one small histogram of them per digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nb::digest_tool {

struct LatencyBuckets {
  static constexpr size_t kCount = 20;
  // The lower bound of bucket i >= 1 in nanoseconds (bucket 0 starts at 0).
  static int64_t LowerNs(size_t i);
  // The bucket of a duration.
  static size_t Of(int64_t ns);
  // The lower bound of bucket i >= 1 as text: "10 us", "2 ms", "1 s".
  static std::string BoundText(size_t i);

  void Add(int64_t ns) { ++counts[Of(ns)]; }

  std::array<uint64_t, kCount> counts{};
};

}  // namespace nb::digest_tool
