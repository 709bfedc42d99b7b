// The deadline of an async connection's wait, served by entries in the strand pool's
// timer heap.
//
// The heap cannot take an entry back. A deadline that moves later is served by the entry
// already queued: it fires, finds the deadline not yet due and is queued again for it. A
// deadline that moves earlier than the queued entry needs an entry of its own, or the
// turn would be offered only at the old deadline (seconds late once the wait has grown).
// The entry it replaces stays in the heap and is ignored when it fires.
//
// Not thread-safe: its connection uses it under its queue lock.
#pragma once

#include <optional>

#include "tcp/strand_pool.h"

namespace nb::tcp {

class WaitTimer {
 public:
  using TimePoint = StrandPool::Clock::time_point;

  // Arms the timer for `deadline`. Returns the time of an entry the caller must queue,
  // when the entries already queued would fire too late.
  std::optional<TimePoint> Arm(TimePoint deadline);
  void Disarm() { armed_ = false; }

  enum class Fired {
    kIgnore,  // a replaced entry, or the timer is not armed
    kAgain,   // not due yet: queue the entry again for Deadline()
    kDue,     // the deadline has passed; the timer is disarmed
  };
  // An entry queued for `when` fires at `now`.
  Fired OnEntry(TimePoint when, TimePoint now);
  [[nodiscard]] TimePoint Deadline() const { return deadline_; }

 private:
  bool armed_ = false;
  TimePoint deadline_{};
  std::optional<TimePoint> entry_;  // the one queued entry that serves the deadline
};

}  // namespace nb::tcp
