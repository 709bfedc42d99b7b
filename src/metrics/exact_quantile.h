// The exact q-quantile of one set of values, by the rank rule the agent uses
// for every latency percentile it reports: with n values in ascending order,
// the value at index floor(n * q) - 1, or at index 0 when floor(n * q) is 0.
// For q = 0.99 the values 1..10 give 9, and 1..100 give 99.
//
// The index is computed in double precision, as a quantile stream answers
// from its buffered values, so both give the same value for the same set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

namespace nb::metrics {

// The index of the q-quantile among n ascending values (n > 0).
inline size_t ExactQuantileIndex(size_t n, double q) {
  const auto i = static_cast<size_t>(static_cast<double>(n) * q);
  return i > 0 ? std::min(i, n) - 1 : 0;
}

// The q-quantile of `values`, or T{} when there are none. Reorders `values`
// (a partial selection, linear on average), so several quantiles of one set
// can be taken in turn from the same span.
template <typename T>
T ExactQuantile(std::span<T> values, double q) {
  if (values.empty()) return T{};
  const auto nth =
      values.begin() + static_cast<std::ptrdiff_t>(ExactQuantileIndex(values.size(), q));
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

}  // namespace nb::metrics
