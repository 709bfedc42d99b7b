// Cost of feeding latencies into a 0.99 quantile stream and reading it once
// per second, for the per-family epsilon (0.01) and the all-queries one
// (0.001).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "metrics/quantile.h"

namespace {

std::vector<double> LongTailed(size_t n) {
  std::mt19937_64 rng(42);
  std::lognormal_distribution<double> d(0, 2);
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  return v;
}

void BM_Insert(benchmark::State& state, double epsilon) {
  const std::vector<double> values = LongTailed(1 << 16);
  auto s = nb::metrics::quantile::NewTargeted({0.99}, epsilon);
  size_t i = 0;
  for (auto _ : state) {
    s.Insert(values[i++ & (values.size() - 1)]);
  }
  benchmark::DoNotOptimize(s.Query(0.99));
  state.counters["summary"] = static_cast<double>(s.summary().size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Insert, family, 0.01);
BENCHMARK_CAPTURE(BM_Insert, all_queries, 0.001);

// One second of a family: n values, one query, a reset.
void BM_SecondOfValues(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<double> values = LongTailed(n);
  auto s = nb::metrics::quantile::NewTargeted({0.99});
  for (auto _ : state) {
    for (double v : values) s.Insert(v);
    benchmark::DoNotOptimize(s.Query(0.99));
    s.Reset();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_SecondOfValues)->Arg(10)->Arg(500)->Arg(3000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
