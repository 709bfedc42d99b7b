// The modes of nb-docdb-digest: each one is a handler factory for the tracked
// connections plus what it does with connection events and at the end of capture.
// New modes plug in through MakeMode.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "capture/pcap.h"
#include "mongo/connection_state.h"
#include "nb-docdb-digest_options.h"
#include "tcp/handler.h"

namespace nb::digest_tool {

// Writes whole JSON lines to standard output from any thread.
class Printer {
 public:
  void Line(const nlohmann::json& j);

 private:
  std::mutex mu_;
};

class Mode {
 public:
  virtual ~Mode() = default;
  // Before Factory: whether every handler runs on the capture thread (sync
  // capture), where the mode may then do its work too, and whether the
  // capture is a file (read as fast as it goes) rather than live traffic.
  virtual void SetCapture(bool /*handlers_on_capture_thread*/, bool /*file*/) {}
  // Handlers are made on the capture thread and may run on strand workers.
  virtual tcp::TcpConnectionHandlerFactory Factory() = 0;
  // Whether the mode reads connection events: the sniffer sends none otherwise.
  virtual bool ReadsConnectionEvents() const { return true; }
  // Connection events, in the order the sniffer sent them (one consumer thread).
  virtual void OnEvent(const tcp::ConnectionEvent& ev) = 0;
  // After the capture has ended and every connection has been closed: waits
  // until everything captured has been handled.
  virtual void Drain() {}
  // After Drain; `read` is how much the capture read.
  virtual void Finish(const capture::ReadProgress& read) = 0;
  // Whether standard output gets lines during the capture, not only at its end.
  virtual bool PrintsAsItGoes() const { return false; }
  // Query events so far, from any thread, for modes that decode them.
  virtual std::optional<uint64_t> EventsSoFar() const { return std::nullopt; }
};

// A mode over the decoded MongoDB traffic: every connection runs the decoder,
// and each query event reaches Consume in the order the decoders emitted them;
// Done runs once every event has been consumed. When the decoders all run on
// the capture thread (sync capture), their events are consumed there too,
// after the decoder call that emitted them (from a file, after one of the
// next few calls: looking at the queue takes its lock), or, for a mode whose
// consuming costs about as much as decoding, handed in runs to a collector
// thread that works beside the decoders. Otherwise one collector thread
// consumes them one by one.
class QueryEventMode : public Mode {
 public:
  QueryEventMode();
  ~QueryEventMode() override;
  void SetCapture(bool handlers_on_capture_thread, bool file) override;
  tcp::TcpConnectionHandlerFactory Factory() override;
  bool ReadsConnectionEvents() const override { return false; }
  void OnEvent(const tcp::ConnectionEvent&) override {}
  void Drain() override;
  void Finish(const capture::ReadProgress& read) override;
  std::optional<uint64_t> EventsSoFar() const override { return consumed_.load(); }

 protected:
  virtual void Consume(const std::shared_ptr<mongo::QueryEvent>& e) = 0;
  virtual void Done() = 0;
  // Whether consuming costs enough to run beside the decoders: with the
  // decoders on the capture thread reading a file, the events then go to the
  // collector in runs (live traffic is consumed as it comes, on that thread).
  virtual bool ConsumesInRuns() const { return false; }
  // With decoders on the capture thread, from there: consumes the events
  // still queued, as the next look at the queue would (a mode that consumes
  // in runs hands them over as one).
  void ConsumeWaiting() { ConsumeQueued(true); }
  // After every decoder call, on the thread that made it, with the time of
  // the data delivered (kZeroTime: none). Its events may not have been
  // consumed yet: what depends on them calls ConsumeWaiting first.
  virtual void AfterDecoderCall(tcp::Time) {}
  // With decoders on the capture thread, from there: the earliest time that
  // an event still to come from a live decoder may carry, as far as their
  // requests awaiting a reply or more data tell (INT64_MAX: none waits), in
  // nanoseconds since the epoch. Events that come from data not yet delivered
  // carry that data's time; events of data delivered without a time carry none.
  int64_t OldestWaitingRequestNs() const;
  bool DecodersOnCaptureThread() const { return on_capture_thread_; }

 private:
  class Decoder;
  using Run = std::vector<std::shared_ptr<mongo::QueryEvent>>;
  // Capture thread: consumes the queued events, or hands them over as a run
  // once there are enough of them (all of them when `all`).
  void ConsumeQueued(bool all = false);
  void StartCollector();

  bool on_capture_thread_ = false;
  bool in_runs_ = false;         // events go to the collector in runs
  unsigned look_every_ = 1;      // decoder calls per look at the queue
  unsigned calls_unlooked_ = 0;  // since the last look
  std::unique_ptr<mongo::EventQueue> events_;
  base::Chan<Run> runs_{4};
  Run run_;                         // capture thread: the events taken from the queue
  std::vector<Decoder*> decoders_;  // capture thread: the live ones
  std::atomic<uint64_t> consumed_{0};
  std::thread collector_;
};

// Mode "events": one JSON line per query event.
std::unique_ptr<Mode> MakeEventsMode();
// Mode "summary": a table of digests by total time.
std::unique_ptr<Mode> MakeSummaryMode();
// Mode "metrics": per-digest metrics over the decoded query events.
std::unique_ptr<Mode> MakeMetricsMode();
// Mode "report": an HTML page of the capture (options --out and --top).
std::unique_ptr<Mode> MakeReportMode(const CommandLine& cl);

// The mode the command line names (one ParseCommandLine accepted).
std::unique_ptr<Mode> MakeMode(const CommandLine& cl, Printer& out);
// Whether the mode named `mode` reads the full texts of query events: for one
// that does not, the decoders keep no request bytes to render them from.
bool ReadsQueryTexts(std::string_view mode);

// A capture time in nanoseconds since the epoch.
inline int64_t Nanos(tcp::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Nanoseconds as milliseconds, as the summary and the report show durations.
inline double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// The common fields of every line about one connection.
nlohmann::json ConnectionLine(const char* kind, const tcp::ConnectionInfo& c);

}  // namespace nb::digest_tool
