/*
 * Checks each average against hand-computed values: the simple form starting from its first
 * sample, the variable form reading 0 through ten warm-up samples, Set ending the warm-up, and the
 * factory choosing by age.
 */
#include "base/ewma.h"

#include <gtest/gtest.h>

namespace nb::base {
namespace {

TEST(Ewma, SimpleStartsFromFirstValue) {
  SimpleEWMA e;
  EXPECT_EQ(e.Value(), 0);
  e.Add(5);
  EXPECT_EQ(e.Value(), 5);
  e.Add(36);
  EXPECT_DOUBLE_EQ(e.Value(), 5 + 2.0 / 31 * 31);  // 2/31 x 36 + 29/31 x 5
  e.Set(1);
  EXPECT_EQ(e.Value(), 1);
}

TEST(Ewma, VariableWarmsUpOverTenValues) {
  VariableEWMA e(0.5);
  for (int i = 1; i <= 10; ++i) {
    e.Add(i);
    EXPECT_EQ(e.Value(), 0) << "after " << i << " values";
  }
  e.Add(20);  // mean of 1..10 is 5.5
  EXPECT_DOUBLE_EQ(e.Value(), 5.5 * 0.5 + 20 * 0.5);
  e.Add(0);
  // The previous value was 5.5 x 0.5 + 20 x 0.5 = 12.75; adding 0 halves it.
  EXPECT_DOUBLE_EQ(e.Value(), 12.75 * 0.5);
}

TEST(Ewma, VariableSetEndsWarmUp) {
  VariableEWMA e(0.25);
  e.Add(100);
  e.Set(4);
  EXPECT_EQ(e.Value(), 4);
  e.Add(8);
  // Set dropped the warm-up sum of 100, so the next Add blends from 4: 3 + 2 = 5.
  EXPECT_DOUBLE_EQ(e.Value(), 4 * 0.75 + 8 * 0.25);
}

TEST(Ewma, AgeChoosesTheForm) {
  auto thirty = NewMovingAverage(30);
  thirty->Add(7);
  EXPECT_EQ(thirty->Value(), 7);  // simple: no warm-up

  auto five = NewMovingAverage(5);  // variable, decay 1/3
  for (int i = 0; i < 10; ++i) five->Add(3);
  EXPECT_EQ(five->Value(), 0);
  five->Add(6);
  // Decay is 2/(5 + 1) = 1/3, applied to the warm-up mean of 3.
  EXPECT_DOUBLE_EQ(five->Value(), 3 * 2.0 / 3 + 6.0 / 3);
}

}  // namespace
}  // namespace nb::base
