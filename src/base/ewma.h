// Exponentially weighted moving averages, used by the robust task runner to
// smooth its failure rate.
//
// Not thread-safe: each average belongs to one task.
#pragma once

#include <cstdint>
#include <memory>

namespace nb::base {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual void Set(double x) = 0;
  virtual double Value() const = 0;
};

// An average over about 30 samples (decay 2/31) that starts from the first
// value added. 0 doubles as "no value yet", so a stream that averages to
// exactly 0 restarts from its next value.
class SimpleEWMA : public MovingAverage {
 public:
  static constexpr double kDecay = 2.0 / 31.0;
  void Add(double x) override;
  void Set(double x) override { value_ = x; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// An average with any decay. It reads 0 while warming up: the first ten
// values are summed and the eleventh starts the average from their mean.
class VariableEWMA : public MovingAverage {
 public:
  static constexpr uint8_t kWarmupSamples = 10;
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double x) override;
  // Also ends the warm-up.
  void Set(double x) override;
  double Value() const override;

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// The average for a mean age in samples (seconds, for the task runner): the
// simple form for exactly 30, otherwise the variable form with decay
// 2/(age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace nb::base
