/*
 * Checks ExactQuantile's rank rule on shuffled runs of 1..n, on an empty set, and on repeated
 * queries of one span.
 */
#include "metrics/exact_quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace nb::metrics {
namespace {

// Values 1..n in a shuffled order: the q-quantile is the value whose rank is the index + 1.
TEST(ExactQuantile, RankRuleOverShuffledValues) {
  struct Case {
    size_t n;
    double q;
    int64_t want;
  };
  // Each want is floor(n * q), or 1 when that is 0. For n = 550 and q = 0.99, 544.5 floors to 544,
  // which gives index 543 and the value 544.
  const Case cases[] = {
      {1, 0.99, 1},       {2, 0.99, 1},       {10, 0.99, 9},         {99, 0.99, 98},
      {100, 0.99, 99},    {101, 0.99, 99},    {500, 0.99, 495},      {550, 0.99, 544},
      {1200, 0.99, 1188}, {2222, 0.99, 2199}, {100000, 0.99, 99000}, {10, 0.5, 5},
      {3, 0.5, 1},        {20, 0.95, 19},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    std::vector<int64_t> v(c.n);
    std::iota(v.begin(), v.end(), 1);
    std::shuffle(v.begin(), v.end(), rng);
    EXPECT_EQ(ExactQuantile(std::span<int64_t>(v), c.q), c.want) << "n=" << c.n << " q=" << c.q;
  }
}

TEST(ExactQuantile, EmptyIsZeroAndRepeatedQueriesAgree) {
  std::vector<int64_t> none;
  EXPECT_EQ(ExactQuantile(std::span<int64_t>(none), 0.99), 0);
  std::vector<double> v{5, 1, 4, 2, 3, 9, 8, 7, 6, 10};
  std::span<double> s(v);
  EXPECT_EQ(ExactQuantile(s, 0.99), 9);
  EXPECT_EQ(ExactQuantile(s, 0.5), 5);
  // Repeating the first query after nth_element has reordered the span shows that the reordering
  // does not change later answers.
  EXPECT_EQ(ExactQuantile(s, 0.99), 9);
}

}  // namespace
}  // namespace nb::metrics
