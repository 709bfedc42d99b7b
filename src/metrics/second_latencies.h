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

  // A second's first value is kept in place: many families see a single
  // execution in a second, and a family's first second then needs no storage.
  // Once a second has a second value, the vector holds them all; it makes room
  // for three at first, as the allocator's smallest block holds three as well
  // as one, and each growth of the vector is one more allocation.
  void Add(int64_t ns) {
    if (!ns_.empty()) {
      ns_.push_back(ns);
    } else if (!has_first_) {
      first_ = ns;
      has_first_ = true;
    } else {
      AddSecond(ns);
    }
  }
  size_t size() const { return ns_.empty() ? size_t{has_first_} : ns_.size(); }
  size_t capacity() const { return ns_.capacity(); }
  // The values of the second so far, in no particular order.
  std::span<const int64_t> values() const {
    return ns_.empty() ? std::span<const int64_t>(&first_, size()) : std::span<const int64_t>(ns_);
  }

  // The exact q-quantile by the agent's rank rule (ExactQuantile); 0 when
  // empty. Reorders the values.
  int64_t Quantile(double q) {
    return ExactQuantile(
        ns_.empty() ? std::span<int64_t>(&first_, size()) : std::span<int64_t>(ns_), q);
  }

  // Empties the set for the next second. Storage more than four times what
  // this second used (and above kKeptCapacity) is released down to this
  // second's need.
  void Clear() {
    const size_t used = ns_.size();
    has_first_ = false;
    ns_.clear();
    if (ns_.capacity() > kKeptCapacity && ns_.capacity() / 4 > used) {
      std::vector<int64_t>().swap(ns_);
      ns_.reserve(used);
    }
  }

 private:
  // Out of line, so that Add stays small enough to inline into every update.
  [[gnu::noinline]] void AddSecond(int64_t ns) {
    if (ns_.capacity() == 0) ns_.reserve(kFirstCapacity);
    ns_.push_back(first_);
    ns_.push_back(ns);
  }

  std::vector<int64_t> ns_;  // every value once a second has two
  int64_t first_ = 0;        // the value of a second that has one
  bool has_first_ = false;
};

}  // namespace nb::metrics
