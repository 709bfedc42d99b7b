// A hand-driven clock for tests: Now() is whatever the test set, Sleep moves
// it forward at once, and its timers never tick.
#pragma once

#include <memory>
#include <mutex>

#include "tick/clock.h"

namespace nb::delivery {

class TestingClock : public tick::Clock {
 public:
  explicit TestingClock(tick::TimePoint now) : now_(now) {}

  tick::TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(std::chrono::nanoseconds d, tick::SignalChan&) override {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<tick::TimePoint::duration>(d);
  }
  std::unique_ptr<tick::PeriodicTimer> NewTimer(std::chrono::nanoseconds) override {
    return std::make_unique<Timer>();
  }
  void Set(tick::TimePoint now) {
    std::lock_guard lock(mu_);
    now_ = now;
  }

 private:
  struct Timer : tick::PeriodicTimer {
    base::Chan<tick::TimePoint> ch{1};
    base::Chan<tick::TimePoint>& C() override { return ch; }
  };
  std::mutex mu_;
  tick::TimePoint now_;
};

}  // namespace nb::delivery
