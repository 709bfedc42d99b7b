#include "nb-docdb-digest_seconds.h"

#include <algorithm>
#include <chrono>

#include "metrics/sample_metrics.h"
#include "mongo/connection_state.h"

namespace nb::digest_tool {

namespace {

int64_t Nanos(tcp::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void PerSecondMode::Clock::See(tcp::Time ts) {
  if (ts == tcp::kZeroTime) return;
  const int64_t n = Nanos(ts);
  int64_t cur = first.load();
  while (n < cur && !first.compare_exchange_weak(cur, n)) {
  }
  cur = last.load();
  while (n > cur && !last.compare_exchange_weak(cur, n)) {
  }
}

// The MongoDB decoder, noting the time of every delivery.
class PerSecondMode::TimedDecoder : public tcp::TcpConnectionHandler {
 public:
  TimedDecoder(mongo::EventQueue& events, Clock& clock) : decoder_(events), clock_(clock) {}
  void OnClear() override { decoder_.OnClear(); }
  void OnReset() override { decoder_.OnReset(); }
  tcp::DecoderResponse OnRequest(tcp::Time ts, tcp::TcpReader* r) override {
    clock_.See(ts);
    return decoder_.OnRequest(ts, r);
  }
  tcp::DecoderResponse OnResponse(tcp::Time ts, tcp::TcpReader* r) override {
    clock_.See(ts);
    return decoder_.OnResponse(ts, r);
  }

 private:
  mongo::MongoDBConnectionState decoder_;
  Clock& clock_;
};

tcp::TcpConnectionHandlerFactory PerSecondMode::Factory() {
  return [this](const tcp::ConnectionInfo&) {
    return std::make_unique<TimedDecoder>(Events(), clock_);
  };
}

bool PerSecondMode::Span(int64_t& first_ns, int64_t& last_ns) const {
  first_ns = clock_.first.load();
  last_ns = clock_.last.load();
  return first_ns <= last_ns;  // else no traffic
}

void PerSecondMode::Replay(const std::function<void(const delivery::Sample&)>& emit) {
  int64_t first_ns = 0, last_ns = 0;
  if (!Span(first_ns, last_ns)) return;
  const auto first = static_cast<base::Ts>(first_ns / 1000000000);
  const auto last = static_cast<base::Ts>(last_ns / 1000000000);
  std::stable_sort(collected_.begin(), collected_.end(),
                   [](const auto& a, const auto& b) { return a->Timestamp() < b->Timestamp(); });
  metrics::MetricsOptions o;
  metrics::QueryMetrics m(o, nullptr, nullptr, nullptr, first);
  size_t next = 0;
  for (base::Ts second = first; second <= last + 1; ++second) {
    const tcp::Time tick{std::chrono::seconds(second)};
    for (; next < collected_.size() && collected_[next]->Timestamp() < tick; ++next) {
      m.OnEvent(*collected_[next]);
    }
    if (auto sample = m.OnTick(second)) emit(*sample);
    if (second % 60 == 0) m.OnMinute();
  }
}

}  // namespace nb::digest_tool
