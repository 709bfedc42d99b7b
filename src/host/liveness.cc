/*
 * A mutex-guarded last check-point; alive only if one was set less than kWindow before the time
 * asked about.
 */
#include "host/liveness.h"

namespace nb::host {

void Liveness::SetCheckPoint(Clock::time_point now) {
  std::lock_guard lock(mu_);
  last_ = now;
}

bool Liveness::IsAlive(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return last_.has_value() && now - *last_ < kWindow;
}

Liveness& ProcessLiveness() {
  static Liveness liveness;
  return liveness;
}

}  // namespace nb::host
