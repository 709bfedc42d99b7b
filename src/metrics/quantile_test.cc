#include "metrics/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace nb::metrics::quantile {
namespace {

TEST(QuantileStream, ExactWhileBuffered) {
  struct Case {
    std::vector<double> values;
    double q;
    double want;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.99, 9},  // index 8 of the sorted values
      {{7}, 0.99, 7},
      {{}, 0.99, 0},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.5, 5},  // inserted out of order
      {{4, 1, 3, 2}, 0.1, 1},                     // scaled index 0 reads the first
  };
  for (const Case& c : cases) {
    Stream s = NewTargeted({0.99});
    for (double v : c.values) s.Insert(v);
    EXPECT_EQ(s.Query(c.q), c.want) << "q=" << c.q << " n=" << c.values.size();
    EXPECT_TRUE(s.summary().empty());
  }
}

TEST(QuantileStream, CountResetAndNaN) {
  Stream s = NewTargeted({0.99});
  for (int i = 0; i < 1200; ++i) s.Insert(i);
  s.Insert(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(s.Count(), 1200u);
  EXPECT_FALSE(s.summary().empty());
  s.Query(0.99);  // flushes the buffered 200 into the summary
  EXPECT_EQ(s.Count(), 1200u);

  s.Reset();
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_EQ(s.Query(0.99), 0);
  s.Insert(3);
  EXPECT_EQ(s.Query(0.99), 3);  // exact again after a reset
}

// How far, in ranks, the estimate lies from the nearest rank ceil(q*n) of the
// exact quantile (0 when a run of equal values covers it).
double RankError(const std::vector<double>& sorted, double estimate, double q) {
  double target = std::ceil(q * static_cast<double>(sorted.size()));
  auto lo = static_cast<double>(std::lower_bound(sorted.begin(), sorted.end(), estimate) -
                                sorted.begin() + 1);
  auto hi = static_cast<double>(std::upper_bound(sorted.begin(), sorted.end(), estimate) -
                                sorted.begin());
  if (target < lo) return lo - target;
  if (target > hi) return hi - target;
  return 0;
}

// Against the exact 0.99 quantile the estimate stays within about epsilon x n
// ranks: 2 x epsilon x n (at least one rank) leaves room for the query's rounding while still
// catching rank bookkeeping that drifts by whole entries or whole batches.
TEST(QuantileStream, RankErrorAgainstExactQuantile) {
  enum Dist { kUniform, kLongTailed, kFewValues };
  struct Case {
    Dist dist;
    size_t n;
    double epsilon;
  };
  std::vector<Case> cases;
  for (double epsilon : {0.01, 0.001}) {
    for (Dist d : {kUniform, kLongTailed}) {
      for (size_t n : {500, 1000, 3000, 10000, 1000000}) cases.push_back({d, n, epsilon});
    }
    cases.push_back({kFewValues, 100000, epsilon});
  }
  const char* names[] = {"uniform", "long-tailed", "few-values"};
  for (const Case& c : cases) {
    std::mt19937_64 rng(c.n);
    std::uniform_real_distribution<double> uniform(0, 1000);
    std::lognormal_distribution<double> lognormal(0, 2);
    Stream s = NewTargeted({0.99}, c.epsilon);
    std::vector<double> values;
    values.reserve(c.n);
    for (size_t i = 0; i < c.n; ++i) {
      double v = c.dist == kUniform      ? uniform(rng)
                 : c.dist == kLongTailed ? lognormal(rng)
                                         : std::floor(uniform(rng) / 100);
      values.push_back(v);
      s.Insert(v);
    }
    double estimate = s.Query(0.99);
    std::sort(values.begin(), values.end());
    double err = RankError(values, estimate, 0.99);
    double n = static_cast<double>(c.n);
    std::printf("%-11s n=%-7zu eps=%-5g rank error %+.0f (%+.4f of n), summary %zu entries\n",
                names[c.dist], c.n, c.epsilon, err, err / n, s.summary().size());
    SCOPED_TRACE(std::string(names[c.dist]) + " n=" + std::to_string(c.n) +
                 " eps=" + std::to_string(c.epsilon));
    EXPECT_LE(std::abs(err), std::max(1.0, 2 * c.epsilon * n));
    EXPECT_LE(s.summary().size(), 200u);  // the low ranks fold together
  }
}

}  // namespace
}  // namespace nb::metrics::quantile
