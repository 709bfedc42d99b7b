#include <gtest/gtest.h>

#include <chrono>

#include "tcp/wait_timer.h"

namespace nb::tcp {
namespace {

using Fired = WaitTimer::Fired;
using std::chrono::milliseconds;

WaitTimer::TimePoint At(int ms) { return WaitTimer::TimePoint{} + milliseconds(100'000 + ms); }

// An idle request turn waits 200, 400, 800 and then 1600 ms; reply segments at 1501 and
// 1551 ms restart the wait at 200 ms. The turn must be offered at 1751 ms, not when the
// entry queued for the long wait fires at 3000 ms.
TEST(WaitTimer, AShorterWaitIsServedAtItsOwnDeadline) {
  WaitTimer t;
  for (auto [armed, deadline] : {std::pair{0, 200}, {200, 600}, {600, 1400}, {1400, 3000}}) {
    EXPECT_EQ(t.Arm(At(deadline)), At(deadline)) << armed;
    EXPECT_EQ(t.OnEntry(At(deadline), At(deadline + 1)), Fired::kDue) << armed;
  }
  EXPECT_EQ(t.Arm(At(3000)), At(3000));
  EXPECT_EQ(t.Arm(At(1701)), At(1701)) << "earlier than the queued entry: a new one";
  EXPECT_EQ(t.Arm(At(1751)), std::nullopt) << "later than the queued entry: it serves";
  EXPECT_EQ(t.OnEntry(At(1701), At(1702)), Fired::kAgain);
  EXPECT_EQ(t.Deadline(), At(1751));
  EXPECT_EQ(t.OnEntry(At(1751), At(1751)), Fired::kDue);
  EXPECT_EQ(t.OnEntry(At(3000), At(3001)), Fired::kIgnore) << "the replaced entry";
}

TEST(WaitTimer, DisarmedOrReplacedEntriesAreIgnored) {
  WaitTimer t;
  EXPECT_EQ(t.OnEntry(At(5), At(5)), Fired::kIgnore) << "never armed";
  ASSERT_EQ(t.Arm(At(200)), At(200));
  t.Disarm();
  EXPECT_EQ(t.OnEntry(At(200), At(200)), Fired::kIgnore);
  // Armed again later: the entry that came back ignored is gone, so a new one is needed.
  EXPECT_EQ(t.Arm(At(900)), At(900));
  EXPECT_EQ(t.OnEntry(At(900), At(950)), Fired::kDue);
  EXPECT_EQ(t.OnEntry(At(900), At(950)), Fired::kIgnore) << "fires once";
}

}  // namespace
}  // namespace nb::tcp
