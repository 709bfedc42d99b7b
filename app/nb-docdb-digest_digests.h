// The capture's query events by digest, as the summary and the report show
// them: count, total, mean, max, errors and exact percentiles of every
// duration seen for the digest (the agent's rank rule, ExactQuantile), in
// the order longest total time first (ties: more calls first, then by digest
// text). Not thread-safe: the collector thread of a mode owns it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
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
  // The exact q-quantile of the durations.
  int64_t QuantileNs(double q) const;
};

class DigestTable {
 public:
  explicit DigestTable(bool keep_samples) : keep_samples_(keep_samples) {}
  void Add(const std::shared_ptr<mongo::QueryEvent>& e);
  // Longest total time first.
  std::vector<const DigestRow*> Ranked() const;

 private:
  bool keep_samples_;
  std::map<std::pair<uint64_t, std::string>, DigestRow> rows_;
};

}  // namespace nb::digest_tool
