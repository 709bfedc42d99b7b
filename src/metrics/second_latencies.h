// The latencies of one query family within one second, every one of them
// kept, so that the second's percentiles are exact whatever the load: at
// 50,000 operations a second a host produces some 300,000 of them across
// its families, and an append costs less than any estimate would.
//
// The storage is reused from second to second; after a burst it is given
// back once a second needs far less, so memory follows the recent load.
// Not thread-safe: it belongs to the family's owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "metrics/exact_quantile.h"

namespace nb::metrics {

class SecondLatencies {
 public:
  // Storage up to this many values is always kept for the next second.
  static constexpr size_t kKeptCapacity = 1024;
  static constexpr size_t kFirstCapacity = 3;

  // The first value makes room for three: the allocator's smallest block holds
  // three as well as one, and most families see only a few executions a
  // second, each growth of the vector being one more allocation.
  void Add(int64_t ns) {
    if (ns_.capacity() == 0) ns_.reserve(kFirstCapacity);
    ns_.push_back(ns);
  }
  size_t size() const { return ns_.size(); }
  size_t capacity() const { return ns_.capacity(); }
  // The values of the second so far, in no particular order.
  std::span<const int64_t> values() const { return ns_; }

  // The exact q-quantile by the agent's rank rule (ExactQuantile); 0 when
  // empty. Reorders the values.
  int64_t Quantile(double q) { return ExactQuantile(std::span<int64_t>(ns_), q); }

  // Empties the set for the next second. Storage more than four times what
  // this second used (and above kKeptCapacity) is released down to this
  // second's need.
  void Clear() {
    const size_t used = ns_.size();
    ns_.clear();
    if (ns_.capacity() > kKeptCapacity && ns_.capacity() / 4 > used) {
      std::vector<int64_t>().swap(ns_);
      ns_.reserve(used);
    }
  }

 private:
  std::vector<int64_t> ns_;
};

}  // namespace nb::metrics
