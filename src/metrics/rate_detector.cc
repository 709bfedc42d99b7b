/*
 * Implements both detectors. Detector::Inc closes the running bucket whenever a timestamp lands in
 * a different 90-second bucket. TagRateDetector turns each tag pair into a CRC64 key of
 * "name=value". The last-seen time the sketch returns for that key decides whether the pair feeds
 * its Detector.
 */
#include "metrics/rate_detector.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace nb::metrics {

void Detector::Inc(double amount, base::Ts t) {
  // Integer division puts every timestamp in a bucket, so t 179 and t 180 fall in different
  // buckets. The first call after start rolls over from bucket 0 with no counted seconds.
  if (t / kBucketWidth != current_time_ / kBucketWidth) {
    // previous_avg_rate_ still holds the bucket before the one now closing, so the high-bucket
    // streak is judged one bucket late.
    if (previous_avg_rate_ >= threshold_) {
      ++iterations_over_threshold_;
    } else {
      iterations_over_threshold_ = 0;
    }
    const double old = previous_avg_rate_;
    // The average is per counted second, not per bucket width. Amounts of 3 at t=100 and 2 at
    // t=101 give 5 / 2 = 2.5. A bucket that never moved the clock averages 0 instead of dividing
    // by zero.
    previous_avg_rate_ = num_seconds_ == 0 ? 0 : current_value_ / num_seconds_;
    // Negative when the average falls. HighRate refuses a fall steeper than -0.5.
    decay_ = previous_avg_rate_ - old;
    num_seconds_ = 0;
    current_value_ = 0;
  }
  current_value_ += amount;
  // A repeated or earlier timestamp adds its amount but no second, so many events in one second
  // count as one second.
  if (current_time_ < t) num_seconds_ += 1;
  current_time_ = t;
}

double Detector::Rate() const {
  // With threshold 10 and an average of 12 that has not yet held for three buckets, Rate reports
  // 9.
  if (!HighRate() && previous_avg_rate_ >= threshold_) return threshold_ - 1;
  return previous_avg_rate_;
}

bool Detector::Primed(base::Ts now) const {
  // Taken in int64_t, so a start after `now` gives negative buckets and no priming. With start 0,
  // now 200 is bucket 2 and is primed only with no high bucket; now 360 is bucket 4 and is always
  // primed.
  const int64_t buckets = (static_cast<int64_t>(now) - starting_time_) / kBucketWidth;
  return buckets >= 2 && (buckets >= 4 || iterations_over_threshold_ == 0);
}

std::string Detector::String() const {
  return fmt::format("{:0.2f}\t{:0.2f}\t{}\t{}", previous_avg_rate_, decay_,
                     iterations_over_threshold_, HighRate());
}

base::Result<std::unique_ptr<TagRateDetector>> TagRateDetector::NewDetector(uint64_t capacity,
                                                                            base::Ts time_threshold,
                                                                            double rate_threshold,
                                                                            base::Ts start) {
  // With rate 10 and time 60 this is 1200. A larger `capacity` such as 7500 wins.
  const auto needed = static_cast<uint64_t>(2 * rate_threshold * time_threshold);
  auto sketch = sketch::LastSeen32P::NewSketch(std::max(capacity, needed));
  if (!sketch.ok()) return sketch.status();
  return std::make_unique<TagRateDetector>(std::move(*sketch), Detector(rate_threshold, start),
                                           time_threshold);
}

void TagRateDetector::AddTag(std::string_view name, std::string_view value, base::Ts ts) {
  std::string pair;
  pair.reserve(name.size() + 1 + value.size());
  pair.append(name).append("=").append(value);
  const auto found = sketch_->LookupAndUpdate(sketch::Crc64(pair), ts);
  // With a 60-second threshold, a pair last seen at 1000 counts again at ts 1060 (1060 - 60 = 1000
  // >= 1000) but not at 1059. The subtraction is cut to 32 bits like the stored value.
  if (found.state != sketch::SeenState::kSeen ||
      static_cast<uint32_t>(ts - time_threshold_) >= found.value) {
    rate_.Inc(1, ts);
  }
}

}  // namespace nb::metrics
