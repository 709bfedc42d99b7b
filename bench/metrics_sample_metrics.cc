// SampleMetrics folding cost: whole seconds of query events over a mix of
// digests, databases, users, callers and tags, each second ended by a tick
// that turns every family into metrics (each family's exact p99 included).
// Nothing here reads a clock, so the work done never depends on how fast
// this machine is.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "metrics/sample_metrics.h"
#include "metrics/testing_event.h"

namespace {

using nb::metrics::testing::TestEvent;

// 200 digests, 2 databases, 2 users, 20 callers, a tag on a quarter of the
// events, an error on one in fifty; long-tailed durations from 20 us.
std::vector<TestEvent> EventMix() {
  std::mt19937_64 rng(42);
  std::lognormal_distribution<double> us(5, 1);
  std::vector<TestEvent> events(4096);
  for (size_t i = 0; i < events.size(); ++i) {
    TestEvent& e = events[i];
    e.query = 0x1000 + i % 200;
    e.database = i % 3 ? "shop" : "logs";
    e.user = i % 5 ? "app" : "admin";
    e.origin = "10.0.0." + std::to_string(i % 20) + ":40000";
    e.duration = std::chrono::nanoseconds(20000 + static_cast<int64_t>(us(rng) * 1000));
    if (i % 4 == 0) e.tags = {{"app", "web"}};
    if (i % 50 == 0) e.error = "E11000";
  }
  return events;
}

// One iteration is one second: state.range(0) events, then the tick.
void BM_SampleMetricsSecond(benchmark::State& state) {
  const auto per_second = static_cast<int64_t>(state.range(0));
  std::vector<TestEvent> events = EventMix();
  int64_t n = 0;
  nb::base::Ts second = 1700000000;
  nb::metrics::QueryMetrics m({}, nullptr, nullptr, nullptr, second);
  for (auto _ : state) {
    for (int64_t i = 0; i < per_second; ++i, ++n) {
      m.OnEvent(events[static_cast<size_t>(n) % events.size()]);
    }
    benchmark::DoNotOptimize(m.OnTick(++second));
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_SampleMetricsSecond)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
