/*
 * Implements the two moving averages and the factory that picks one by mean age.
 */
#include "base/ewma.h"

namespace nb::base {

void SimpleEWMA::Add(double x) {
  // 0 means no value yet, so the first sample is taken whole.
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = kDecay * x + (1 - kDecay) * value_;
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += x;
    return;
  }
  // The eleventh Add turns the warm-up sum into its mean, then blends x in. count_ stops at 11, so
  // this runs once and the uint8_t never overflows.
  if (count_ == kWarmupSamples) {
    ++count_;
    value_ /= kWarmupSamples;
  }
  value_ = (1 - decay_) * value_ + x * decay_;
}

void VariableEWMA::Set(double x) {
  value_ = x;
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

double VariableEWMA::Value() const { return count_ <= kWarmupSamples ? 0 : value_; }

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  // For example, age 5 gives a decay of 2/6 = 1/3.
  if (age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (age + 1));
}

}  // namespace nb::base
