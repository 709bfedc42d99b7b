// The time sources of the ticker: the wall clock, an interruptible sleep and a
// periodic timer. The ticker takes them through this interface so that tests
// drive ticks by hand instead of sleeping.
#pragma once

#include <chrono>
#include <memory>
#include <variant>

#include "base/chan.h"

namespace nb::tick {

using TimePoint = std::chrono::system_clock::time_point;
// A queue used only for its close: the signal is the close itself.
using SignalChan = base::Chan<std::monostate>;

// A running periodic timer. Its queue holds at most one tick; a tick that
// finds it full is dropped, so a slow reader never makes the timer wait.
// The timer stops when destroyed.
class PeriodicTimer {
 public:
  virtual ~PeriodicTimer() = default;
  virtual base::Chan<TimePoint>& C() = 0;
};

// Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits for `d` or until `stop` is closed, whichever comes first.
  virtual void Sleep(std::chrono::nanoseconds d, SignalChan& stop) = 0;
  virtual std::unique_ptr<PeriodicTimer> NewTimer(std::chrono::nanoseconds period) = 0;
};

// The system's wall clock, with timers paced by the monotonic clock.
std::shared_ptr<Clock> SystemClock();

}  // namespace nb::tick
