#include "metrics/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace nb::metrics::quantile {

Stream NewTargeted(std::vector<double> quantiles, double epsilon) {
  return Stream(std::move(quantiles), epsilon);
}

// The insert buffer grows on demand: most per-digest streams see a handful of
// samples per minute, and reserving the whole batch up front cost 12 KB per
// digest (56 MB over 4,600 digests of a replayed capture).
Stream::Stream(std::vector<double> targets, double epsilon)
    : targets_(std::move(targets)), epsilon_(epsilon) {}

double Stream::invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (double q : targets_) {
    double f = r >= q * n_ ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    m = std::min(m, f);
  }
  return m;
}

void Stream::Insert(double v) {
  if (std::isnan(v)) return;
  b_.push_back(Sample{v, 1, 0});
  sorted_ = false;
  if (b_.size() == kBufferSize) {
    flush();
    compress();
  }
}

void Stream::sortBuffer() {
  if (sorted_) return;
  std::sort(b_.begin(), b_.end(),
            [](const Sample& a, const Sample& b) { return a.value < b.value; });
  sorted_ = true;
}

void Stream::flush() {
  sortBuffer();
  merge(b_);
  b_.clear();
}

// Inserting into the middle of the summary one sample at a time would be
// quadratic, so the merged list is built in one pass. A new sample's delta is
// the uncertainty allowed at its rank, which counts every entry before it:
// the old entries passed and the samples of this batch inserted before it.
// Leaving the batch out undercounts the rank by up to 500 per flush, and below
// the target the allowance grows as the rank falls, so the deltas balloon and
// queries stop early (with epsilon 0.001 the 0.99 estimate of 1,000 values
// sat near rank 900).
void Stream::merge(const Samples& samples) {
  Samples out;
  out.reserve(l_.size() + samples.size());
  double r = 0;
  size_t i = 0;
  for (const Sample& s : samples) {
    while (i < l_.size() && l_[i].value <= s.value) {
      r += l_[i].width;
      out.push_back(l_[i++]);
    }
    double delta = i == l_.size() ? 0 : std::floor(invariant(r)) - 1;
    out.push_back(Sample{s.value, s.width, delta});
    n_ += s.width;
    r += s.width;
  }
  out.insert(out.end(), l_.begin() + static_cast<ptrdiff_t>(i), l_.end());
  l_ = std::move(out);
}

// Walks from the back folding each entry into its successor while the pair
// stays within the error allowed at that rank. Kept entries are written back
// from the end so the whole pass is linear.
void Stream::compress() {
  if (l_.size() < 2) return;
  size_t w = l_.size() - 1;
  Sample x = l_[w];
  double r = n_ - 1 - x.width;
  for (size_t i = l_.size() - 1; i-- > 0;) {
    const Sample c = l_[i];
    if (c.width + x.width + x.delta <= invariant(r)) {
      x.width += c.width;
    } else {
      l_[w--] = x;
      x = c;
    }
    r -= c.width;
  }
  l_[w] = x;
  l_.erase(l_.begin(), l_.begin() + static_cast<ptrdiff_t>(w));
}

// Returns the entry before the first one whose highest possible rank passes
// the target rank plus half the allowed error. The lowest rank of an entry
// counts the widths of all entries up to and including it, so p's width is
// added before the next entry is tested; testing first would undercount every
// rank by one entry and overshoot the target.
double Stream::querySummary(double q) const {
  double t = std::ceil(q * n_);
  t += std::ceil(invariant(t) / 2);
  const Sample* p = &l_.front();
  double r = 0;
  for (size_t i = 1; i < l_.size(); ++i) {
    const Sample& c = l_[i];
    r += p->width;
    if (r + c.width + c.delta > t) return p->value;
    p = &c;
  }
  return p->value;
}

double Stream::Query(double q) {
  if (!l_.empty()) {
    flush();
    return querySummary(q);
  }
  if (b_.empty()) return 0;
  // Nothing summarised yet: an exact answer from the buffered values.
  sortBuffer();
  double scaled =
      std::clamp(static_cast<double>(b_.size()) * q, 0.0, static_cast<double>(b_.size()));
  size_t i = static_cast<size_t>(scaled);
  return b_[i > 0 ? i - 1 : 0].value;
}

void Stream::Reset() {
  l_.clear();
  n_ = 0;
  b_.clear();
  sorted_ = true;
}

uint64_t Stream::Count() const { return static_cast<uint64_t>(n_) + b_.size(); }

}  // namespace nb::metrics::quantile
