#include "nb-docdb-digest_latency_buckets.h"

#include <fmt/format.h>

namespace nb::digest_tool {

int64_t LatencyBuckets::LowerNs(size_t i) {
  // Bucket 1 starts at 10 us; each decade has the steps 1, 2 and 5.
  static constexpr int64_t kSteps[] = {1, 2, 5};
  int64_t decade = 10000;  // 10 us in ns
  for (size_t k = 1; k < i; k += 3) {
    if (i - k < 3) return decade * kSteps[i - k];
    decade *= 10;
  }
  return decade;
}

size_t LatencyBuckets::Of(int64_t ns) {
  size_t i = 0;
  while (i + 1 < kCount && ns >= LowerNs(i + 1)) ++i;
  return i;
}

std::string LatencyBuckets::BoundText(size_t i) {
  const int64_t ns = LowerNs(i);
  if (ns >= 1000000000) return fmt::format("{} s", ns / 1000000000);
  if (ns >= 1000000) return fmt::format("{} ms", ns / 1000000);
  return fmt::format("{} us", ns / 1000);
}

}  // namespace nb::digest_tool
