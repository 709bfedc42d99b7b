// Mode "metrics": decodes the MongoDB traffic of every connection and runs
// the per-digest metrics over the resulting query events, ticking on the
// capture's own clock: one tick per whole second from the first delivered
// packet's second to the last one's, empty seconds included, then a final
// tick that flushes the last second. Each observation is printed as
// "second name value type" (host 0), the value in the aggregator text form.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "delivery/aggregator_wire.h"
#include "metrics/sample_metrics.h"
#include "mongo/connection_state.h"
#include "nb-docdb-digest_modes.h"

namespace nb::digest_tool {

namespace {

int64_t Nanos(tcp::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The span of packet times delivered to any decoder.
struct Clock {
  std::atomic<int64_t> first{INT64_MAX};
  std::atomic<int64_t> last{INT64_MIN};
  void See(tcp::Time ts) {
    if (ts == tcp::kZeroTime) return;
    const int64_t n = Nanos(ts);
    int64_t cur = first.load();
    while (n < cur && !first.compare_exchange_weak(cur, n)) {
    }
    cur = last.load();
    while (n > cur && !last.compare_exchange_weak(cur, n)) {
    }
  }
};

// The MongoDB decoder, noting the time of every delivery.
class TimedDecoder : public tcp::TcpConnectionHandler {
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

class MetricsMode : public QueryEventMode {
 public:
  tcp::TcpConnectionHandlerFactory Factory() override {
    return [this](const tcp::ConnectionInfo&) {
      return std::make_unique<TimedDecoder>(Events(), clock_);
    };
  }

 protected:
  void Consume(const std::shared_ptr<mongo::QueryEvent>& e) override { collected_.push_back(e); }

  void Done() override {
    if (clock_.first.load() > clock_.last.load()) return;  // no traffic
    std::stable_sort(collected_.begin(), collected_.end(),
                     [](const auto& a, const auto& b) { return a->Timestamp() < b->Timestamp(); });
    metrics::MetricsOptions o;
    const auto first = static_cast<base::Ts>(clock_.first.load() / 1000000000);
    const auto last = static_cast<base::Ts>(clock_.last.load() / 1000000000);
    metrics::QueryMetrics m(o, nullptr, nullptr, nullptr, first);
    size_t next = 0;
    for (base::Ts second = first; second <= last + 1; ++second) {
      const tcp::Time tick{std::chrono::seconds(second)};
      for (; next < collected_.size() && collected_[next]->Timestamp() < tick; ++next) {
        m.OnEvent(*collected_[next]);
      }
      if (auto sample = m.OnTick(second)) Print(*sample);
      if (second % 60 == 0) m.OnMinute();
    }
  }

  static void Print(const delivery::Sample& s) {
    std::string out;
    for (const auto& [name, sp] : s.points) {
      out += fmt::format("{} {} {} {}\n", s.timestamp, name, delivery::FormatPlainFloat(sp.value),
                         sp.type);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }

  Clock clock_;
  std::vector<std::shared_ptr<mongo::QueryEvent>> collected_;
};

}  // namespace

std::unique_ptr<Mode> MakeMetricsMode() { return std::make_unique<MetricsMode>(); }

}  // namespace nb::digest_tool
