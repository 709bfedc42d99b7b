// The database liveness check-point: the per-digest metrics task records a
// check-point after each second's metrics are sent, and the capture
// statistics send the host-wide traffic counters only while one is recent,
// so a host whose database stopped answering stops reporting traffic.
//
// Thread-safe: one task writes, others read, under one lock.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace nb::host {

class Liveness {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{15};

  void SetCheckPoint(Clock::time_point now = Clock::now());
  // True when less than kWindow has passed since the last check-point; false
  // before the first one.
  bool IsAlive(Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex mu_;
  std::optional<Clock::time_point> last_;
};

// The process-wide check-point.
Liveness& ProcessLiveness();
inline void SetCheckPoint() { ProcessLiveness().SetCheckPoint(); }
inline bool IsAlive() { return ProcessLiveness().IsAlive(); }

}  // namespace nb::host
