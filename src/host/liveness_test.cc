/*
 * Checks Liveness with explicit time points: not alive before any check-point, alive until just
 * under 15 s after one, and a later check-point restarting the window.
 */
#include "host/liveness.h"

#include <gtest/gtest.h>

namespace nb::host {
namespace {

TEST(LivenessTest, AliveForFifteenSecondsAfterEachCheckPoint) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  Liveness l;
  const auto t0 = Liveness::Clock::time_point() + seconds(1000);
  EXPECT_FALSE(l.IsAlive(t0));  // no check-point yet
  l.SetCheckPoint(t0);
  EXPECT_TRUE(l.IsAlive(t0));
  EXPECT_TRUE(l.IsAlive(t0 + seconds(15) - milliseconds(1)));
  EXPECT_FALSE(l.IsAlive(t0 + seconds(15)));
  // A check-point at t0+20 s moves the limit to t0+35 s, which is excluded.
  l.SetCheckPoint(t0 + seconds(20));
  EXPECT_TRUE(l.IsAlive(t0 + seconds(34)));
  EXPECT_FALSE(l.IsAlive(t0 + seconds(35)));
}

}  // namespace
}  // namespace nb::host
