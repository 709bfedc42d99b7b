/*
 * Arm asks for a heap entry only when none is queued at or before the deadline; OnEntry acts only
 * on the fired entry matching the one recorded.
 */
#include "tcp/wait_timer.h"

namespace nb::tcp {

std::optional<WaitTimer::TimePoint> WaitTimer::Arm(TimePoint deadline) {
  armed_ = true;
  deadline_ = deadline;
  if (entry_ && *entry_ <= deadline) return std::nullopt;
  entry_ = deadline;
  return deadline;
}

WaitTimer::Fired WaitTimer::OnEntry(TimePoint when, TimePoint now) {
  if (!entry_ || *entry_ != when) return Fired::kIgnore;
  entry_.reset();
  if (!armed_) return Fired::kIgnore;
  if (now < deadline_) {
    entry_ = deadline_;
    return Fired::kAgain;
  }
  armed_ = false;
  return Fired::kDue;
}

}  // namespace nb::tcp
