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
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/u64_map.h"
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
  bool keep_samples_;
  // Rows in the order they were added, found by id through `first_` (number
  // + 1 of the first row of the id) and `next_` (of the next row of the same
  // id; 0: none): a digest's id is found once per event, among thousands.
  std::vector<DigestRow> rows_;
  std::vector<uint32_t> next_;
  base::U64Map<uint32_t> first_;
};

}  // namespace nb::digest_tool
