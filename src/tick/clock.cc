/*
 * Provides the real Clock: Now reads the wall clock, and Sleep returns when the stop queue closes
 * or a steady-clock deadline passes, whichever is first. Each timer runs its own thread that sends
 * wall-clock ticks into a one-slot queue on a steady-clock schedule. The thread ends through its
 * stop token when the timer is destroyed.
 */
#include "tick/clock.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/thread.h"

namespace nb::tick {

namespace {

class SystemTimer final : public PeriodicTimer {
 public:
  explicit SystemTimer(std::chrono::nanoseconds period)
      : period_(period),
        thread_(base::StartThread("ticker-timer", [this](const std::stop_token& st) { Run(st); })) {
  }

  base::Chan<TimePoint>& C() override { return ch_; }

 private:
  void Run(const std::stop_token& st) {
    using Steady = std::chrono::steady_clock;
    Steady::time_point next = Steady::now() + period_;
    // The lock and condition variable guard nothing; they exist only so wait_until can sleep to
    // the deadline and wake at once on a stop request.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait_until(lock, st, next, [] { return false; });  // only the deadline or a stop
      if (st.stop_requested()) return;
      Steady::time_point now = Steady::now();
      if (now < next) continue;  // woke early
      ch_.TrySend(std::chrono::system_clock::now());
      // Worked case: period 1s, deadline 10s, woken at 13.5s: next becomes 11s, then 11 + 2 + 1 =
      // 14s, so ticks 11 to 13 are skipped rather than sent back to back.
      next += period_;
      // After a stall, skip the ticks that are already late rather than
      // firing them back to back.
      if (next <= now) next += (now - next) / period_ * period_ + period_;
    }
  }

  const std::chrono::nanoseconds period_;
  base::Chan<TimePoint> ch_{1};
  std::jthread thread_;  // last: joined before the queue goes
};

class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::nanoseconds d, SignalChan& stop) override {
    std::monostate unused;
    base::SelectUntil({base::SelectCase::Recv(stop, &unused)},
                      std::chrono::steady_clock::now() + d);
  }
  std::unique_ptr<PeriodicTimer> NewTimer(std::chrono::nanoseconds period) override {
    return std::make_unique<SystemTimer>(period);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
  return clock;
}

}  // namespace nb::tick
