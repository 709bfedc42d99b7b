// SampleMetrics folding throughput: query events per second over a mix of
// digests, databases, users, callers and tags, with a tick every 10,000 events.
#include <benchmark/benchmark.h>

#include <vector>

#include "metrics/sample_metrics.h"
#include "metrics/testing_event.h"

namespace {

using nb::metrics::testing::TestEvent;

void BM_SampleMetricsEvents(benchmark::State& state) {
  std::vector<TestEvent> events(1024);
  for (size_t i = 0; i < events.size(); ++i) {
    TestEvent& e = events[i];
    e.query = 0x1000 + i % 200;
    e.database = i % 3 ? "shop" : "logs";
    e.user = i % 5 ? "app" : "admin";
    e.origin = "10.0.0." + std::to_string(i % 20) + ":40000";
    e.duration = std::chrono::microseconds(50 + i % 5000);
    if (i % 4 == 0) e.tags = {{"app", "web"}};
    if (i % 50 == 0) e.error = "E11000";
  }
  nb::metrics::QueryMetrics m({}, nullptr, nullptr, nullptr, 1700000000);
  uint64_t n = 0;
  nb::base::Ts second = 1700000000;
  for (auto _ : state) {
    m.OnEvent(events[n % events.size()]);
    if (++n % 10000 == 0) benchmark::DoNotOptimize(m.OnTick(++second));
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_SampleMetricsEvents);

}  // namespace

BENCHMARK_MAIN();
