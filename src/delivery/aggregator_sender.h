// The aggregator sender: picks the first usable aggregator address and then
// turns every Sample from the stats queue into observations on the wire, as
// text datagrams, binary frames over a Unix stream socket, or binary
// datagrams paced over the first 725 ms of each second.
//
// Each loop runs on one task and owns its state; counters cover the time since
// the last report line (every 10 minutes) and are reset after it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "delivery/aggregator_client.h"
#include "delivery/sample.h"
#include "tick/clock.h"

namespace nb::delivery {

inline constexpr std::chrono::minutes kSenderReportPeriod{10};
inline constexpr std::chrono::milliseconds kPacingStep{29};
inline constexpr std::chrono::milliseconds kPacingWindow{725};
inline constexpr std::chrono::seconds kUriRetryPeriod{4};
inline constexpr std::chrono::milliseconds kUriRetryPause{300};

// Write statistics of one sending loop.
struct SenderCounters {
  uint64_t metrics = 0;
  uint64_t bytes = 0;
  uint64_t writes = 0;
  uint64_t write_errors = 0;
  std::string last_error;  // empty: none

  // "<prefix>cntMetrics=..  cntBytes=..  cntWrites=..  cntWriteErrors=.. (last error: ..)"
  std::string Report(std::string_view prefix) const;
};

// "agents.<scrubbed agent name>.metrics_sent.count"
std::string MetricsSentName(std::string_view agent_name);

struct SenderSettings {
  std::vector<std::string> uris;  // tried in order
  bool binary = true;             // binary frames; text lines otherwise
  std::string agent_name;         // empty: no metrics_sent counter
  std::shared_ptr<tick::Clock> clock = tick::SystemClock();
};

// The first URI that takes an empty write, retrying each failing one every
// 300 ms while less than 4 seconds have passed since `start`. Logs "Using
// aggregator URI X" or "Ignoring aggregator URI X: err". Error: "No valid
// aggregator URIs".
base::Result<std::string> ChooseAggregatorUri(const std::vector<std::string>& uris,
                                              tick::Clock& clock, tick::TimePoint start);

// The sender task: keeps the check-in state "aggregator.SendToAggregator",
// chooses a URI (ending the process when none is usable), runs the loop for
// it until `stats` is closed, and then closes `done`.
void SendToAggregatorTask(const SenderSettings& settings, base::Chan<Sample>& stats,
                          tick::SignalChan& done);

// The three loops. Each returns once `stats` is closed and drained (after
// closing the client and `done`), or at once with an error when the client
// cannot be made or does not fit the protocol.
base::Status SendTextToAggregator(base::Chan<Sample>& stats, tick::SignalChan& done,
                                  const std::string& uri, const std::string& agent_name,
                                  tick::Clock& clock);
base::Status SendGobsToAggregator(base::Chan<Sample>& stats, tick::SignalChan& done,
                                  const std::string& uri, const std::string& agent_name,
                                  tick::Clock& clock);

// Encodes the sample's observations into frames of at most `cap` bytes and
// writes each one, counting into `c`. A write error resets the client; an
// observation that does not fit an empty frame drops the rest of the sample.
void WriteSampleFrames(AggregatorClient& client, const Sample& sample, size_t cap,
                       SenderCounters& c, std::vector<uint8_t>& frame);

// Appends the text lines of one sample to datagrams of about 508 bytes and
// writes each one, counting into `c`.
void WriteSampleLines(AggregatorClient& client, const Sample& sample, SenderCounters& c,
                      std::string& packet);

// The pacing of the binary packet loop: samples of the current second that
// arrive before 725 ms wait and are released on the 29-ms pacing ticks in
// proportion to how far the window has progressed, so that the aggregator
// does not get each second's datagrams in one burst. Not thread-safe; it
// belongs to the packet loop alone.
class Pacer {
 public:
  using SendFn = std::function<void(const Sample&)>;
  explicit Pacer(SendFn send) : send_(std::move(send)) {}

  void OnSample(Sample sample, tick::TimePoint now);
  void OnTimer(tick::TimePoint now);
  // Sends every waiting sample in order.
  void Flush();

  double average() const { return average_; }
  size_t waiting() const { return waiting_.size(); }

 private:
  void Pace(std::chrono::nanoseconds elapsed, bool flush_all);

  SendFn send_;
  std::deque<Sample> waiting_;
  double average_ = 100;     // specimens per second
  uint64_t queued_ = 0;      // specimens queued this second
  uint64_t sent_ = 0;        // specimens sent in the current window
};

}  // namespace nb::delivery
