// A small process-wide pool of worker threads with a timer heap, on which async
// connections run as serial executors (strands) instead of one thread each.
//
// The pool only schedules: each Task keeps its own "running" flag so that at most one
// worker runs it at a time, and decides itself what a timer expiry means. Timer
// callbacks run on the pool's timer thread and must be short (set a flag, post).
// Thread-safe. The pool lives until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace nb::tcp {

class StrandPool {
 public:
  using Clock = std::chrono::steady_clock;

  class Task {
   public:
    virtual ~Task() = default;
    // Runs on a worker; the task guarantees it is not running elsewhere.
    virtual void RunSome() = 0;
    // Runs on the timer thread at (or after) `when`, a deadline given to At (or returned
    // by an earlier call). Returns a later deadline to be called again then, or nullopt.
    virtual std::optional<Clock::time_point> TimerFired(Clock::time_point when,
                                                        Clock::time_point now) = 0;
  };

  static StrandPool& Shared();

  void Post(std::shared_ptr<Task> task);
  // Calls task->TimerFired at `when` unless the task is gone by then.
  void At(Clock::time_point when, std::weak_ptr<Task> task);

  StrandPool(const StrandPool&) = delete;
  StrandPool& operator=(const StrandPool&) = delete;

 private:
  explicit StrandPool(int workers);
  ~StrandPool() = default;  // never destroyed: workers may be busy at process exit
  struct State;
  void WorkerLoop();
  void TimerLoop();
  std::unique_ptr<State> state_;
};

}  // namespace nb::tcp
