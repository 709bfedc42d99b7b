// Streaming estimate of targeted quantiles (the 0.99 latency of a query family
// within one second) in bounded memory.
//
// Values first go to a 500-entry buffer; while nothing has left the buffer a
// query is answered exactly from it. Once the buffer fills it is sorted and
// merged into a summary of weighted samples that is compressed under an error
// function biased towards the target quantiles, so the low ranks fold into a
// few wide entries while the tail keeps fine detail.
//
// Not thread-safe: each stream belongs to one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nb::metrics::quantile {

// One summary entry: `width` values were folded into it, and the rank of its
// value is uncertain by up to `delta`.
struct Sample {
  double value = 0;
  double width = 0;
  double delta = 0;
};
using Samples = std::vector<Sample>;

class Stream {
 public:
  static constexpr size_t kBufferSize = 500;
  static constexpr double kDefaultEpsilon = 0.01;

  // Adds one value; NaN has no rank and is ignored.
  void Insert(double v);
  // The estimated q-quantile; 0 for an empty stream.
  double Query(double q);
  void Reset();
  // Values summarised plus values still buffered.
  uint64_t Count() const;

  // The summary as it stands (buffered values not included); for inspection.
  const Samples& summary() const { return l_; }

 private:
  friend Stream NewTargeted(std::vector<double> quantiles, double epsilon);
  Stream(std::vector<double> targets, double epsilon);

  // The allowed uncertainty (in ranks) at rank r given n values summarised.
  double invariant(double r) const;
  void sortBuffer();
  void flush();
  void merge(const Samples& samples);
  void compress();
  double querySummary(double q) const;

  std::vector<double> targets_;
  double epsilon_;
  double n_ = 0;
  Samples l_;
  Samples b_;
  bool sorted_ = true;
};

// A stream for the given target quantiles (each in (0, 1)). The all-queries
// total uses a tighter epsilon of 0.001.
Stream NewTargeted(std::vector<double> quantiles, double epsilon = Stream::kDefaultEpsilon);

}  // namespace nb::metrics::quantile
