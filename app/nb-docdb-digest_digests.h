// The capture's query events by digest, as the summary and the report show
// them: count, total, mean, max, errors and exact percentiles of every
// duration seen for the digest (the agent's rank rule, ExactQuantile), in
// the order longest total time first (ties: more calls first, then by digest
// text). Per event it keeps its duration (8 bytes); per digest its key, its
// counters and, when asked, its slowest event, whose text is rendered only if
// the digest is shown: most digests of a capture are seen a few times, so
// nearly every event would otherwise be a new slowest whose text is rendered
// in vain. Not thread-safe: the collector thread of a mode owns it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mongo/query_event.h"

namespace nb::digest_tool {

struct DigestRow {
  uint64_t query_id = 0;
  std::string digest;
  std::vector<int64_t> durations_ns;  // in arrival order
  int64_t total_ns = 0;
  int64_t max_ns = INT64_MIN;
  uint64_t errors = 0;
  // The digest's slowest operation (the first of equals), when the table
  // keeps samples.
  std::shared_ptr<mongo::QueryEvent> slowest;

  uint64_t Count() const { return durations_ns.size(); }
  double MeanMs() const {
    return static_cast<double>(total_ns) / 1e6 / static_cast<double>(durations_ns.size());
  }
  // The full text of the slowest operation; empty without one.
  std::string Sample() const;
  // The exact quantiles of the durations, one for each q of `qs`, taken from
  // one copy of them.
  std::vector<int64_t> QuantilesNs(std::initializer_list<double> qs) const;
};

class DigestTable {
 public:
  explicit DigestTable(bool keep_samples) : keep_samples_(keep_samples) {}
  void Add(const std::shared_ptr<mongo::QueryEvent>& e);
  // Longest total time first.
  std::vector<const DigestRow*> Ranked() const;

 private:
  // Orders (id, digest) keys as std::pair does, and finds one by a view of
  // the event's digest without copying it.
  struct KeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };

  bool keep_samples_;
  std::map<std::pair<uint64_t, std::string>, DigestRow, KeyLess> rows_;
};

}  // namespace nb::digest_tool
