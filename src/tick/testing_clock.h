// A hand-driven clock for tests: Now() is whatever the test set, Sleep moves
// it forward at once (and remembers how long it was asked to sleep), and its
// timers tick only when the test fires them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "tick/clock.h"

namespace nb::tick {

class TestingClock : public Clock {
 public:
  // kHeld: NewTimer waits for Open(), so that a test can subscribe to a
  // ticker before its first tick.
  enum class Timers { kOpen, kHeld };

  explicit TestingClock(TimePoint now, Timers timers = Timers::kOpen) : now_(now) {
    if (timers == Timers::kOpen) gate_.Close();
  }

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(std::chrono::nanoseconds d, SignalChan&) override {
    std::lock_guard lock(mu_);
    slept_ = d;
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  // Every timer of this clock reads the one queue that Fire fills.
  std::unique_ptr<PeriodicTimer> NewTimer(std::chrono::nanoseconds period) override {
    gate_.Recv();
    std::lock_guard lock(mu_);
    timer_period_ = period;
    return std::make_unique<Timer>(timer_ch_);
  }

  void Set(TimePoint now) {
    std::lock_guard lock(mu_);
    now_ = now;
  }
  void Open() { gate_.Close(); }
  void Fire(TimePoint t) { ASSERT_TRUE(timer_ch_->Send(t)); }

  // The last sleep asked for; -1ns before any.
  std::chrono::nanoseconds slept() {
    std::lock_guard lock(mu_);
    return slept_;
  }
  // The period of the last timer made.
  std::chrono::nanoseconds timer_period() {
    std::lock_guard lock(mu_);
    return timer_period_;
  }

 private:
  struct Timer : PeriodicTimer {
    explicit Timer(std::shared_ptr<base::Chan<TimePoint>> ch) : ch(std::move(ch)) {}
    base::Chan<TimePoint>& C() override { return *ch; }
    std::shared_ptr<base::Chan<TimePoint>> ch;
  };

  std::mutex mu_;
  TimePoint now_;
  std::chrono::nanoseconds slept_{-1};
  std::chrono::nanoseconds timer_period_{0};
  std::shared_ptr<base::Chan<TimePoint>> timer_ch_ = std::make_shared<base::Chan<TimePoint>>(1);
  SignalChan gate_{0};
};

}  // namespace nb::tick
