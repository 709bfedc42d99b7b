// The robust runner: runs a task again after each unexpected failure (an
// exception escaping it) until failures come too fast for too long, then
// ends the process.
//
// The failure rate is a moving average of 1/(seconds since the previous
// failure). The runner gives up at a failure when the average is above
// RateLimit and the first failure of the current run above it was Timeout or
// more ago; a failure at which the average is back within the limit starts
// over. The average's age is Timeout in seconds: exactly 30 selects the
// simple average (decay 2/31, the first value sets it); anything else the
// variable one (decay 2/(age+1)), which reads 0 for its first ten values, so
// the first ten failures never count as too fast.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/ewma.h"

namespace nb::base {

struct RunOptions {
  // Highest tolerated failures per second; exactly 0 means 1.
  double RateLimit = 0;
  // How long the rate may stay above RateLimit; 0 or less means 1 second.
  std::chrono::nanoseconds Timeout{0};
  // Pause before each restart; none when 0 or less.
  std::chrono::nanoseconds RetryDelay{0};
  // Report each failure with its stack through Logger.
  bool PrintStack = false;
  // Receives the failure reports. The log subsystem sits above this one, so
  // callers pass a line logger; without one the reports go to standard error.
  std::function<void(std::string_view)> Logger;
};

// The failure accounting of one run, apart from running anything, so that
// the give-up rule can be followed failure by failure.
class FailureRate {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // `options` must already have its defaults filled (FillDefaults).
  FailureRate(const RunOptions& options, TimePoint start);
  ~FailureRate();
  FailureRate(const FailureRate&) = delete;
  FailureRate& operator=(const FailureRate&) = delete;

  // Counts a failure at `now`; true when the runner must give up.
  bool Fail(TimePoint now);
  int failures() const { return failures_; }
  double average() const;
  TimePoint exceeded_since() const { return exceeded_since_; }

 private:
  double rate_limit_;
  std::chrono::nanoseconds timeout_;
  std::unique_ptr<MovingAverage> average_;
  int failures_ = 0;
  TimePoint last_failure_;
  bool within_limit_ = true;
  TimePoint exceeded_since_;
  bool before_deadline_ = true;
};

// RunOptions with RateLimit and Timeout defaults applied.
RunOptions FillDefaults(RunOptions options);

// Runs `task` on the calling thread until it returns normally and returns the
// number of failures tolerated on the way. When failures come too fast for
// too long it writes "giving up after N errors at R/sec since T" to standard
// error and aborts the process.
int Run(const std::function<void()>& task, RunOptions options);

// The options every robust task of the agent runs with; set once at start-up
// before any robust task starts.
void SetAgentRunOptions(RunOptions options);
const RunOptions& AgentRunOptions();

// Starts `task` under Run with the agent's options on a new thread named
// `name`; the failure count is dropped.
[[nodiscard]] std::jthread GoRobust(std::string name, std::function<void()> task);

}  // namespace nb::base
