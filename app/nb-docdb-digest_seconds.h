// The per-second view of a capture that the metrics and report modes share:
// the capture's span (the times of the packets delivered to any decoder) and
// the agent's per-digest metrics run over the query events on the capture's
// own clock, one tick per whole second from the first second of the span to
// the last one, idle seconds included, then a final tick that flushes the last
// second. The sample a tick at second S emits counts the events of second S-1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/ts.h"
#include "delivery/sample.h"
#include "nb-docdb-digest_modes.h"

namespace nb::digest_tool {

// Query events collected over the whole capture, with the span of the packet
// times the decoders were given.
class PerSecondMode : public QueryEventMode {
 public:
  tcp::TcpConnectionHandlerFactory Factory() override;

 protected:
  void Consume(const std::shared_ptr<mongo::QueryEvent>& e) override { collected_.push_back(e); }

  // Whether any packet reached a decoder; then [first_ns, last_ns] is the
  // span of their times, in nanoseconds since the epoch.
  bool Span(int64_t& first_ns, int64_t& last_ns) const;
  // Runs the per-digest metrics over the collected events, ticking as the
  // header says, and hands every sample to `emit`. Sorts the events by time.
  void Replay(const std::function<void(const delivery::Sample&)>& emit);

  std::vector<std::shared_ptr<mongo::QueryEvent>> collected_;

 private:
  // Nanoseconds since the epoch, written from the capture thread or strands.
  struct Clock {
    std::atomic<int64_t> first{INT64_MAX};
    std::atomic<int64_t> last{INT64_MIN};
    void See(tcp::Time ts);
  };
  class TimedDecoder;

  Clock clock_;
};

}  // namespace nb::digest_tool
