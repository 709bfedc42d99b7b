// The per-second view of a capture that the metrics and report modes share:
// the capture's span (the times of the packets delivered to any decoder) and
// the agent's per-digest metrics run over the query events on the capture's
// own clock, one tick per whole second from the first second of the span to
// the last one, idle seconds included, then a final tick that flushes the last
// second. The sample a tick at second S emits counts the events of second S-1
// (events without a time count at the first tick), taken in the order of
// their times.
//
// Only the events of the seconds still open are kept, in compact form. With
// the decoders on the capture thread, a second closes (its tick runs) once
// the capture's time has passed it and no decoder waits with a request from
// it; otherwise every second stays open until the capture ends. An event
// whose second has already been reported (one decoded from data delivered
// without a time, or a capture whose packet times go back) counts at the
// next tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "delivery/sample.h"
#include "metrics/sample_metrics.h"
#include "nb-docdb-digest_compact_events.h"
#include "nb-docdb-digest_modes.h"

namespace nb::digest_tool {

class PerSecondMode : public QueryEventMode {
 protected:
  void Consume(const std::shared_ptr<mongo::QueryEvent>& e) override;
  void AfterDecoderCall(tcp::Time ts) override;
  // Runs the ticks still to run: every sample has reached OnSample after it.
  void Done() override;
  // Each sample, in tick order.
  virtual void OnSample(const delivery::Sample& s) = 0;
  // The metrics' options: the agent's, unless a mode reads only part of the samples.
  virtual metrics::MetricsOptions Options() const { return {}; }

  // Whether any packet reached a decoder; then [first_ns, last_ns] is the
  // span of their times, in nanoseconds since the epoch.
  bool Span(int64_t& first_ns, int64_t& last_ns) const;

 private:
  // Nanoseconds since the epoch, written from the capture thread or strands.
  struct Clock {
    std::atomic<int64_t> first{INT64_MAX};
    std::atomic<int64_t> last{INT64_MIN};
    void See(tcp::Time ts);
  };
  // Runs the ticks up to `tick` (a Unix second) that have not run yet.
  void RunTicksUpTo(int64_t tick);

  Clock clock_;
  CompactEvents kept_;
  // The kept events by the tick that counts them, each list in arrival order.
  std::map<int64_t, std::vector<CompactEvents::Event>> open_;
  std::unique_ptr<metrics::QueryMetrics> metrics_;  // from the first tick on
  int64_t next_tick_ = 0;
  int64_t checked_second_ = INT64_MIN;             // the capture second last looked at
  mongo::MongoQueryEvent replayed_;                // reused for every kept event
  std::vector<std::pair<int64_t, size_t>> order_;  // reused: a tick's events by time
};

}  // namespace nb::digest_tool
