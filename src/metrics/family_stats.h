// The per-second statistics of one query family (a digest, a database, a
// user, a verb, a caller, a tag, or a total), how they become metric
// specimens, and the host-wide latency histogram.
//
// Not thread-safe: everything here belongs to the SampleMetrics task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/sample.h"
#include "metrics/second_latencies.h"

namespace nb::metrics {

struct ErrorStat {
  std::string code;  // scrubbed error text
  uint32_t count = 0;
};

struct FamilyStats {
  static constexpr double kQuantile = 0.99;

  uint64_t Count = 0;
  int64_t Duration = 0;  // ns
  int64_t LockTime = 0;  // ns
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  std::vector<ErrorStat> Errors;  // in order of first occurrence
  SecondLatencies Latencies;      // ns of every counted execution
  // The family's metric name prefix, built when it first has specimens and
  // kept while the family lives.
  std::string Name;

  void AddError(std::string_view code);
  // Nothing happened since the last reset: no specimen to add.
  bool Idle() const;
  void Reset();
};

// How specimens are named and scaled.
struct SpecimenOptions {
  uint64_t scale = 1;             // subsampling scale
  std::string db_type = "docdb";  // the database type name of per-type error metrics
};

// Adds the family's specimens (type "c") under `prefix` to `sample` and
// resets the family. The p99 is exact over the second's latencies; a p99 of
// 0 is not sent. `db_flag` adds the per-database-type error names. An idle
// family adds nothing (see FamilyStats::Idle).
void AddSpecimens(std::string_view prefix, bool db_flag, FamilyStats& f, const SpecimenOptions& o,
                  delivery::Sample& sample);

// Query latencies per band, reported every second with zeros included.
class Histogram {
 public:
  struct Band {
    uint64_t count = 0;
    double max = 0;  // seconds
    std::string unit;
  };
  // The agent's bands: 100us up to 1000000us, then inf.
  Histogram();
  // Durations of 1 us or less are ignored.
  void Inc(double seconds);
  // host.totals.queries.latency.band_<lower>_<upper>.count, type "c".
  void AddSpecimen(delivery::Sample& sample) const;
  void Reset();
  const std::vector<Band>& bands() const { return bands_; }

 private:
  static constexpr size_t kLabelWidth = 9;
  std::vector<Band> bands_;
};

}  // namespace nb::metrics
