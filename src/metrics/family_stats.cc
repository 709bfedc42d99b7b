/*
 * Collects one query family's counters and error codes between reports and turns them into counter
 * specimens. It also holds the host latency histogram of fixed bands. AddSpecimens reads a
 * FamilyStats, adds a point for each non-zero counter scaled by the subsampling factor, and then
 * resets the family, so each call reports only what arrived since the last one. Histogram counts
 * each duration in the first band whose bound covers it. It reports every band, zeros included,
 * until Reset clears the counts.
 */
#include "metrics/family_stats.h"

#include <limits>

namespace nb::metrics {

void FamilyStats::AddError(std::string_view code) {
  ++TotalErrors;
  // The linear scan keeps one entry per code, in first-seen order. TotalErrors counts every call,
  // repeats included.
  for (ErrorStat& e : Errors) {
    if (e.code == code) {
      ++e.count;
      return;
    }
  }
  Errors.push_back({std::string(code), 1});
}

bool FamilyStats::Idle() const {
  return Count == 0 && Warnings == 0 && AffectedRows == 0 && ExaminedRows == 0 && SentRows == 0 &&
         NoIndexFlag == 0 && NoGoodIndexFlag == 0 && SlowFlag == 0 && TotalErrors == 0 &&
         Errors.empty();
}

void FamilyStats::Reset() {
  Count = 0;
  Duration = LockTime = 0;
  Warnings = AffectedRows = ExaminedRows = SentRows = 0;
  NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors = 0;
  Errors.clear();
  Latencies.Clear();
}

void AddSpecimens(std::string_view prefix, bool db_flag, FamilyStats& f, const SpecimenOptions& o,
                  delivery::Sample& sample) {
  // An idle family was reset when its last specimens went out (Count, Duration
  // and LockTime move together, Latencies only with Count).
  if (f.Idle()) return;
  const double scale = static_cast<double>(o.scale);
  const bool per_type = db_flag && !o.db_type.empty();
  const bool counted = f.Count > 0;
  auto add = [&](std::string_view suffix, double v) { sample.points.Add(prefix, suffix, v, 'c'); };
  auto counter = [&](std::string_view suffix, uint64_t v) {
    if (v != 0) add(suffix, static_cast<double>(v) * scale);
  };
  const auto scaled_us = [&](int64_t ns) {
    // Nanoseconds are multiplied by the scale and then integer-divided by 1000. For example,
    // 2,500,999 ns with scale 2 gives 5,001,998 / 1000 = 5001 us.
    return static_cast<double>(ns * static_cast<int64_t>(o.scale) / 1000);
  };
  // Added in name order (error names aside), so that the sample has little to
  // put in order.
  counter(".affected_rows.tput", f.AffectedRows);
  // The per-type total and the per-type error names need both db_flag and a non-empty db_type.
  if (per_type && f.TotalErrors != 0) {
    add(".errors." + o.db_type + ".tput", static_cast<double>(f.TotalErrors) * scale);
  }
  for (const ErrorStat& e : f.Errors) {
    add(".errors." + e.code + ".tput", e.count * scale);
    if (per_type) add(".errors." + o.db_type + "." + e.code + ".tput", e.count * scale);
  }
  counter(".errors.tput", f.TotalErrors);
  if (counted && f.LockTime != 0) add(".lock_time_us", scaled_us(f.LockTime));
  counter(".no_good_index.tput", f.NoGoodIndexFlag);
  counter(".no_index.tput", f.NoIndexFlag);
  if (counted) {
    const int64_t q = f.Latencies.Quantile(FamilyStats::kQuantile);
    // The p99 is converted from ns to us and is not multiplied by the scale. A p99 of 0 adds no
    // point.
    if (q != 0) add(".p99_latency_us", static_cast<double>(q) / 1000);
  }
  counter(".rows_examined.tput", f.ExaminedRows);
  counter(".rows_sent.tput", f.SentRows);
  counter(".slow.tput", f.SlowFlag);
  if (counted) {
    add(".time_us", scaled_us(f.Duration));
    add(".tput", static_cast<double>(f.Count) * scale);
  }
  counter(".warnings.tput", f.Warnings);
  f.Reset();
}

Histogram::Histogram() {
  const std::pair<double, const char*> bands[] = {{0.0001, "100us"},
                                                  {0.0005, "500us"},
                                                  {0.001, "1000us"},
                                                  {0.005, "5000us"},
                                                  {0.01, "10000us"},
                                                  {0.02, "20000us"},
                                                  {0.04, "40000us"},
                                                  {0.08, "80000us"},
                                                  {0.16, "160000us"},
                                                  {0.32, "320000us"},
                                                  {0.64, "640000us"},
                                                  {1.0, "1000000us"},
                                                  {std::numeric_limits<double>::infinity(), "inf"}};
  for (const auto& [max, unit] : bands) bands_.push_back({0, max, unit});
}

void Histogram::Inc(double seconds) {
  // Durations of 1 us or less, including zero and negative ones, are not counted in any band. A
  // larger duration goes into the first band whose max is at least that value, and the infinite
  // last band takes the rest.
  if (seconds <= 0.000001) return;
  for (Band& b : bands_) {
    if (b.max >= seconds) {
      ++b.count;
      return;
    }
  }
}

void Histogram::AddSpecimen(delivery::Sample& sample) const {
  // The lowest label is six zeros plus "0us", which makes nine characters. Each upper label except
  // the last is zero-padded to nine, so the first name is band_0000000us_0000100us and the last is
  // band_1000000us_inf. Each band's upper label then becomes the next band's lower label.
  std::string lower = std::string(kLabelWidth - 3, '0') + "0us";
  for (size_t i = 0; i < bands_.size(); ++i) {
    std::string upper = bands_[i].unit;
    if (i + 1 < bands_.size() && upper.size() < kLabelWidth) {
      upper.insert(0, kLabelWidth - upper.size(), '0');
    }
    sample.Add("host.totals.queries.latency.band_" + lower + "_" + upper + ".count",
               static_cast<double>(bands_[i].count), 'c');
    lower = std::move(upper);
  }
}

void Histogram::Reset() {
  for (Band& b : bands_) b.count = 0;
}

}  // namespace nb::metrics
