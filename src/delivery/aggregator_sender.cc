/*
 * Picks an aggregator URI by probing each one with an empty write, then drains the stats channel
 * in one of three loops: text lines in datagrams, binary frames on a stream socket, or binary
 * datagrams released through a Pacer. Each loop owns one SenderCounters, which the write helpers
 * add to on every write, and a report timer logs the counters and zeroes them. Before a sample is
 * written, AddCounterSpecimen appends a count of its specimens when an agent name was given. When
 * stats is closed, the loop logs a final report, closes the client and then closes done.
 */
#include "delivery/aggregator_sender.h"

#include <algorithm>
#include <random>

#include "base/internal_error.h"
#include "base/ts.h"
#include "delivery/aggregator_wire.h"
#include "digest/scrub.h"
#include "log/log.h"
#include "status/state.h"

namespace nb::delivery {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Adds one 'c' specimen whose value is the specimen count taken before it is added, so a sample of
// 60 specimens carries the counter, with value 60, as its 61st. An empty name or an empty sample
// adds nothing.
void AddCounterSpecimen(Sample& s, const std::string& counter_name) {
  if (counter_name.empty() || s.points.empty()) return;
  double n = static_cast<double>(s.points.size());
  s.Add(counter_name, n, 'c');
}

// The bytes and the write are counted before the outcome is known, so cntBytes includes bytes that
// failed to go out. A short write also counts as an error; short_write_text is a runtime format
// string that takes the intended size and then the written size.
void CountWrite(AggregatorClient& client, base::ByteView data, SenderCounters& c,
                std::string_view short_write_text) {
  c.bytes += data.size();
  c.writes += 1;
  WriteResult r = client.Write(data);
  if (!r.error.ok()) {
    c.write_errors += 1;
    c.last_error = r.error.message();
  } else if (r.written < data.size()) {
    c.write_errors += 1;
    c.last_error = fmt::format(fmt::runtime(short_write_text), data.size(), r.written);
  }
}

// The part of now past its whole second since the epoch: a whole second plus 130 ms yields 130 ms.
nanoseconds IntoSecond(tick::TimePoint now) {
  auto since = now.time_since_epoch();
  return duration_cast<nanoseconds>(since - duration_cast<seconds>(since));
}

// Receives from stats while the report timer prints and resets the counters.
// on_sample handles each sample; returns once stats is closed and drained.
template <typename OnSample>
void RunLoop(base::Chan<Sample>& stats, tick::Clock& clock, SenderCounters& c,
             const std::string& report_prefix, OnSample on_sample) {
  auto report = clock.NewTimer(kSenderReportPeriod);
  for (;;) {
    Sample s;
    bool ok = false;
    tick::TimePoint t;
    int i = base::Select({base::SelectCase::Recv(stats, &s, &ok),
                          base::SelectCase::Recv(report->C(), &t)});
    if (i == 0) {
      // A false ok means stats is closed and empty, and this is the only way out of the loop.
      if (!ok) break;
      on_sample(std::move(s));
    } else {
      log::Printf("{}", c.Report(report_prefix + ": "));
      c = SenderCounters{};
    }
  }
}

// The cause is logged here, so callers only ever see the fixed message "unable to create client".
base::Result<std::unique_ptr<AggregatorClient>> MakeLoopClient(const std::string& uri) {
  auto client = NewAggregatorClient("auto", uri);
  if (!client.ok()) {
    log::Errorf("unable to create client for {}: {}", uri, client.error());
    return base::Status::Error("unable to create client");
  }
  return client;
}

}  // namespace

std::string SenderCounters::Report(std::string_view prefix) const {
  return fmt::format("{}cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})",
                     prefix, metrics, bytes, writes, write_errors,
                     last_error.empty() ? "<nil>" : last_error);
}

std::string MetricsSentName(std::string_view agent_name) {
  return "agents." + digest::ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
}

base::Result<std::string> ChooseAggregatorUri(const std::vector<std::string>& uris,
                                              tick::Clock& clock, tick::TimePoint start) {
  tick::SignalChan never(0);
  for (const std::string& uri : uris) {
    for (;;) {
      base::Status err;
      auto client = NewAggregatorClient("auto", uri);
      if (client.ok()) {
        // A URI is usable when a client can be made and an empty write to it succeeds; the probe
        // client is closed either way, and the result of the close is ignored.
        err = (*client)->Write({}).error;
        (void)(*client)->Close();
      } else {
        err = client.status();
      }
      if (err.ok()) {
        log::Printf("Using aggregator URI {}", uri);
        return uri;
      }
      // The window is measured from start for all URIs together, so once it has passed, each
      // remaining URI gets a single attempt. If each 300 ms pause advances the clock by exactly
      // that much, a failing first URI is tried at 0, 300, …, 3900 ms and is dropped at 4200 ms.
      if (clock.Now() - start < kUriRetryPeriod) {
        clock.Sleep(kUriRetryPause, never);
        continue;
      }
      log::Printf("Ignoring aggregator URI {}: {}", uri, err.message());
      break;
    }
  }
  return base::Status::Error("No valid aggregator URIs");
}

void SendToAggregatorTask(const SenderSettings& settings, base::Chan<Sample>& stats,
                          tick::SignalChan& done) {
  auto state = status::Start("aggregator.SendToAggregator");
  status::ExitAtScopeEnd exit_guard(*state);
  // The retry window starts now, so an aggregator has about 4 seconds to become reachable.
  auto uri = ChooseAggregatorUri(settings.uris, *settings.clock, settings.clock->Now());
  if (!uri.ok()) log::Fatalf("{}", uri.error());
  base::Status s = settings.binary
                       ? SendGobsToAggregator(stats, done, *uri, settings.agent_name, *settings.clock)
                       : SendTextToAggregator(stats, done, *uri, settings.agent_name, *settings.clock);
  // A loop returns an error only when its client cannot be made or does not fit the protocol; the
  // task turns that error into a thrown InternalError.
  if (!s.ok()) throw base::InternalError(s.message());
}

void WriteSampleLines(AggregatorClient& client, const Sample& sample, SenderCounters& c,
                      std::string& packet) {
  // packet is scratch space owned by the caller and kept across samples, so its reserved capacity
  // is reused; it is cleared so that nothing from the previous sample is sent.
  packet.clear();
  auto flush = [&] {
    CountWrite(client, base::AsBytes(packet), c,
               "error sending packet ({} bytes) to aggregator: sent {} bytes");
    packet.clear();
  };
  // One observation at a time, its name storage reused: a sample may carry
  // tens of thousands of specimens.
  Observation o{.host = sample.host, .timestamp = sample.timestamp};
  for (const auto& [name, sp] : sample.points) {
    o.name.assign(name);
    o.value = sp.value;
    o.type = sp.type;
    size_t before = packet.size();
    // Resizing back to before keeps packet at its last complete line. The observation is skipped,
    // and only last_error records it: neither metrics nor write_errors changes.
    if (auto s = EncodeObservation(o, packet); !s.ok()) {
      packet.resize(before);
      c.last_error = s.message();
      continue;
    }
    c.metrics += 1;
    // A datagram is closed once it reaches 508 bytes, so it can pass the cap by one line and has
    // no trailing line feed. At 500 bytes, a 30-byte line gives a 530-byte datagram; at 400 bytes,
    // the same line plus its line feed gives 431 bytes.
    if (packet.size() >= kPacketFrameCap) {
      flush();
    } else {
      packet += '\n';
    }
  }
  // The last datagram of a sample was never closed by the size check, so it ends with a line feed.
  if (!packet.empty()) flush();
}

void WriteSampleFrames(AggregatorClient& client, const Sample& sample, size_t cap,
                       SenderCounters& c, std::vector<uint8_t>& frame) {
  std::vector<Observation> obs = GetObservations(sample);
  std::span<const Observation> rest(obs);
  while (!rest.empty()) {
    size_t n = EncodeObservationsBinbuf(rest, cap, frame);
    // 0 means the first remaining observation does not fit an empty frame of cap bytes. The rest
    // of the sample is dropped without counting a write error.
    if (n == 0) {
      c.last_error = "encodeObservationsBinbuf returned 0";
      return;
    }
    c.metrics += n;
    c.bytes += frame.size();
    c.writes += 1;
    WriteResult r = client.Write(frame);
    if (!r.error.ok()) {
      c.write_errors += 1;
      c.last_error = r.error.message();
      // After a failed or short write the client is reset and the loop goes on with the next
      // frame. The failed frame is not sent again, but its observations stay counted in metrics.
      client.Reset();
    } else if (r.written < frame.size()) {
      c.write_errors += 1;
      c.last_error = fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes",
                                 n, frame.size(), r.written);
      client.Reset();
    }
    // Moves past exactly the observations encoded into this frame, whatever the write's outcome.
    rest = rest.subspan(n);
  }
}

base::Status SendTextToAggregator(base::Chan<Sample>& stats, tick::SignalChan& done,
                                  const std::string& uri, const std::string& agent_name,
                                  tick::Clock& clock) {
  auto client = MakeLoopClient(uri);
  if (!client.ok()) return client.status();
  // Text lines are sent only as datagrams, so a stream client ends the loop before any sample is
  // read.
  if (!(*client)->IsPacketOriented()) {
    return base::Status::Error("plain over unix socket not yet supported");
  }
  std::string counter = agent_name.empty() ? "" : MetricsSentName(agent_name);
  SenderCounters c;
  std::string packet;
  // Twice the cap, because a datagram can pass 508 bytes by one line before it is flushed.
  packet.reserve(2 * kPacketFrameCap);
  std::string prefix = fmt::format("SendToAggregator({})", uri);
  RunLoop(stats, clock, c, prefix, [&](Sample s) {
    AddCounterSpecimen(s, counter);
    WriteSampleLines(**client, s, c, packet);
  });
  log::Printf("{}", c.Report(prefix + " (exiting): "));
  (void)(*client)->Close();
  done.Close();
  return base::Status::Ok();
}

base::Status SendGobsToAggregator(base::Chan<Sample>& stats, tick::SignalChan& done,
                                  const std::string& uri, const std::string& agent_name,
                                  tick::Clock& clock) {
  auto made = MakeLoopClient(uri);
  if (!made.ok()) return made.status();
  AggregatorClient& client = **made;
  std::string counter = agent_name.empty() ? "" : MetricsSentName(agent_name);
  SenderCounters c;
  std::vector<uint8_t> frame;

  // A stream client gets frames of up to 7735 bytes, written as soon as each sample arrives;
  // packet clients go through the Pacer.
  if (!client.IsPacketOriented()) {
    frame.reserve(kStreamFrameCap);
    std::string prefix = fmt::format("sendGobsToAggregatorStream({})", client.Addr());
    RunLoop(stats, clock, c, prefix, [&](Sample s) {
      AddCounterSpecimen(s, counter);
      WriteSampleFrames(client, s, kStreamFrameCap, c, frame);
    });
    log::Printf("{}", c.Report(prefix + " (exiting): "));
  } else {
    frame.reserve(kPacketFrameCap);
    std::string prefix = fmt::format("sendGobsToAggregatorPacket({})", client.Addr());
    // The Pacer decides when each sample is written; its send function encodes the sample into
    // 508-byte frames, using the counters and the frame buffer of this loop.
    Pacer pacer([&](const Sample& s) { WriteSampleFrames(client, s, kPacketFrameCap, c, frame); });
    // Agents started in the same second should not pace in lock step.
    std::mt19937 rng(std::random_device{}());
    tick::SignalChan never(0);
    // The random start is 0 to 28 ms inclusive, which is less than one 29 ms pacing step.
    clock.Sleep(milliseconds(std::uniform_int_distribution<int>(0, 28)(rng)), never);
    auto pacing = clock.NewTimer(kPacingStep);
    auto report = clock.NewTimer(kSenderReportPeriod);
    for (;;) {
      Sample s;
      bool ok = false;
      tick::TimePoint t;
      int i = base::Select({base::SelectCase::Recv(stats, &s, &ok),
                            base::SelectCase::Recv(pacing->C(), &t),
                            base::SelectCase::Recv(report->C(), &t)});
      if (i == 0) {
        if (!ok) break;
        // The counter specimen is added before pacing, so it waits and is released together with
        // its own sample.
        AddCounterSpecimen(s, counter);
        pacer.OnSample(std::move(s), clock.Now());
      } else if (i == 1) {
        pacer.OnTimer(clock.Now());
      } else {
        log::Printf("{}", c.Report(prefix + ": "));
        c = SenderCounters{};
      }
    }
    // Samples still waiting for pacing are written at close, so closing stats does not drop them.
    pacer.Flush();
    log::Printf("{}", c.Report(prefix + " (exiting): "));
  }
  (void)client.Close();
  done.Close();
  return base::Status::Ok();
}

// Routing depends on when a sample arrives. A sample from an earlier second goes out at once. A
// sample from the current or a later second waits while now is under 725 ms into its second. After
// that, the waiting samples are released in order first, and then the new one goes out.
void Pacer::OnSample(Sample sample, tick::TimePoint now) {
  if (sample.timestamp < base::SecondOf(now)) {
    send_(sample);
    return;
  }
  if (IntoSecond(now) < kPacingWindow) {
    queued_ += sample.points.size();
    waiting_.push_back(std::move(sample));
    return;
  }
  Flush();
  if (queued_ > 0) {
    // The specimens that waited this second feed a moving average that weighs them 1 to 14 against
    // the old value: 30 waiting specimens and an average of 100 give (30 + 1400) / 15 = 95.33. A
    // second in which nothing waited leaves the average unchanged.
    average_ = (static_cast<double>(queued_) + 14 * average_) / 15;
    queued_ = 0;
  }
  send_(sample);
}

void Pacer::OnTimer(tick::TimePoint now) {
  // Pacing counts from the end of the first step, so at 100 ms into the second elapsed is 71 ms.
  // At up to 29 ms nothing is released; past 725 ms everything waiting is released.
  nanoseconds m = IntoSecond(now);
  if (m > kPacingStep) Pace(m - kPacingStep, m > kPacingWindow);
}

void Pacer::Flush() {
  while (!waiting_.empty()) {
    send_(waiting_.front());
    waiting_.pop_front();
  }
}

void Pacer::Pace(nanoseconds elapsed, bool flush_all) {
  if (waiting_.empty()) return;
  if (flush_all) {
    Flush();
    sent_ = 0;
    return;
  }
  // The allowance is about 6 percent of the average per step, rounded: an average of 100 gives
  // (300 + 25) / 50 = 6. The target is the share of the average due after elapsed/725 of the
  // window, minus what has already been sent. With elapsed at 71 ms, an average of 100 and nothing
  // sent, the target is 9 and the limit is 0 + min(6, 9) = 6.
  int64_t allowance = (static_cast<int64_t>(3 * average_) + 25) / 50;
  double window = static_cast<double>(duration_cast<nanoseconds>(kPacingWindow).count());
  auto target = static_cast<int64_t>(static_cast<double>(elapsed.count()) / window * average_ -
                                     static_cast<double>(sent_));
  int64_t limit = static_cast<int64_t>(sent_) + std::min(allowance, target);
  // At least one sample goes out per pacing step.
  do {
    // Samples are released whole, so sent_ can end above limit: a limit of 6 with samples of 2
    // sends three samples, while a single sample of 50 takes sent_ to 50.
    sent_ += waiting_.front().points.size();
    send_(waiting_.front());
    waiting_.pop_front();
  } while (!waiting_.empty() && static_cast<int64_t>(sent_) < limit);
}

}  // namespace nb::delivery
