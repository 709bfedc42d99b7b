// Rate detectors: notice when the rate of new digests or new tags stays above
// a threshold for a while.
//
// Detector averages the amounts it is fed over the seconds in which it was
// fed, in 90-second buckets, and counts the completed buckets in a row whose
// average reached the threshold (one bucket behind). TagRateDetector feeds
// one whenever a tag pair is new or has not been seen for a while.
//
// Not thread-safe: each detector belongs to one task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/ts.h"
#include "metrics/sketch.h"

namespace nb::metrics {

class Detector {
 public:
  static constexpr int64_t kBucketWidth = 90;

  explicit Detector(double threshold, base::Ts start = base::Now())
      : threshold_(threshold), starting_time_(start) {}

  void Inc(double amount, base::Ts t);
  // At least three high buckets in a row and the average not falling fast.
  bool HighRate() const { return iterations_over_threshold_ >= 3 && decay_ > -0.5; }
  // The last bucket's average, held just below the threshold while the rate
  // does not count as high.
  double Rate() const;
  double RealRate() const { return previous_avg_rate_; }
  // Two buckets old, and either four or no high bucket so far.
  bool Primed(base::Ts now = base::Now()) const;
  // "%0.2f\t%0.2f\t%d\t%v"
  std::string String() const;

  int iterations_over_threshold() const { return iterations_over_threshold_; }
  double decay() const { return decay_; }

 private:
  double threshold_;
  base::Ts starting_time_;
  base::Ts current_time_ = 0;
  double current_value_ = 0;
  double num_seconds_ = 0;
  double previous_avg_rate_ = 0;
  double decay_ = 0;
  int iterations_over_threshold_ = 0;
};

class TagRateDetector {
 public:
  // The sketch holds at least 2 * rate threshold * time threshold pairs.
  // Fails like the sketch for unsupported sizes.
  static base::Result<std::unique_ptr<TagRateDetector>> NewDetector(uint64_t capacity,
                                                                    base::Ts time_threshold,
                                                                    double rate_threshold,
                                                                    base::Ts start = base::Now());

  // Counts the pair as new when never seen or not seen for the time threshold.
  void AddTag(std::string_view name, std::string_view value, base::Ts ts);

  const Detector& rate() const { return rate_; }
  bool Primed(base::Ts now = base::Now()) const { return rate_.Primed(now); }
  bool HighRate() const { return rate_.HighRate(); }
  double RealRate() const { return rate_.RealRate(); }

  TagRateDetector(std::unique_ptr<sketch::LastSeen32P> sketch, Detector rate,
                  base::Ts time_threshold)
      : sketch_(std::move(sketch)), rate_(rate), time_threshold_(time_threshold) {}

 private:
  std::unique_ptr<sketch::LastSeen32P> sketch_;
  Detector rate_;
  base::Ts time_threshold_;
};

}  // namespace nb::metrics
