/*
 * Runs the periodic metric tasks. Each one reads an input and the shared tick channel from
 * SamplerOutput, keeps counters, and on each tick builds a delivery::Sample stamped with the host
 * and the tick time, which goes to out.stats unless this is a dry run. TrackSamplesDigests counts
 * the SampleDigestState bytes from QuerySampler. The other tasks count connection events, SYN
 * response durations, capture statistics and login results. Three tasks share the Serve loop.
 * SamplePacketStats is driven by ticks alone, and SampleLoginFailureEvents has its own loop so
 * that it can signal when its input closes.
 */
#include "metrics/sampling_tasks.h"

#include <array>
#include <vector>

#include "base/thread.h"
#include "digest/scrub.h"
#include "log/log.h"
#include "metrics/rate_detector.h"

namespace nb::metrics {

namespace {

delivery::Sample NewSample(const SamplerOutput& out, tick::TimePoint t) {
  delivery::Sample s;
  s.host = out.host;
  s.timestamp = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  return s;
}

void Emit(const SamplerOutput& out, delivery::Sample s) {
  if (!out.dry_run) out.stats.Send(std::move(s));
}

// Serves `input` and the ticks until either closes. Values are taken as a
// run of whatever queued up since the last turn.
template <typename T, typename OnValue, typename OnTick>
void Serve(base::Chan<T>& input, const SamplerOutput& out, OnValue on_value, OnTick on_tick) {
  base::RunAsBatchThread();
  std::vector<T> run;
  for (;;) {
    tick::TimePoint t{};
    bool ok = false;
    // Select returns the index of the ready case, and ok is false when that channel has closed.
    // The closing of either channel ends the task.
    const int which = base::Select(
        {base::SelectCase::RecvAll(input, &run, &ok), base::SelectCase::Recv(out.ticks, &t, &ok)});
    if (!ok) return;
    if (which == 0) {
      for (const T& v : run) on_value(v);
    } else {
      on_tick(t);
    }
  }
}

// The names are indexed by SampleDigestState value, 0 to 7, so their order must match the enum.
constexpr const char* kStateNames[] = {".samples_sent.tput",        ".samples_failedsend.tput",
                                       ".samples_audit.tput",       ".samples_important.tput",
                                       ".samples_ratelimited.tput", ".samples_dropped.tput",
                                       ".digests_sent.tput",        ".digests_discarded.tput"};
// Equals kDigestSent.
constexpr uint8_t kNewDigestState = 6;

constexpr const char* kConnectionSuffixes[] = {
    ".open.syn.tput",   ".open.nosyn.tput",    ".open.hint.tput",
    ".close.fin.tput",  ".close.rst.tput",     ".close.lru.tput",
    ".close.hint.tput", ".close.decoder.tput", ".encrypted.tput"};

}  // namespace

void TrackSamplesDigests(base::Chan<uint8_t>& states, const SamplerOutput& out,
                         double max_avg_digest_rate, const std::string& agent_prefix) {
  Detector rate(max_avg_digest_rate);
  std::array<uint64_t, 8> counters{};
  Serve(
      states, out,
      [&](uint8_t state) {
        const base::Ts now = base::Now();
        if (state < counters.size()) {
          ++counters[state];
        } else {
          log::Warnf("Unknown Sample status sent to TrackSamplesDigests {}", state);
        }
        // Every state, unknown ones included, feeds the detector. Only kDigestSent adds 1; every
        // other state adds 0.
        rate.Inc(state == kNewDigestState ? 1 : 0, now);
      },
      [&](tick::TimePoint t) {
        delivery::Sample s = NewSample(out, t);
        // These counters are never reset, so each tick reports running totals since the task
        // started.
        for (size_t i = 0; i < counters.size(); ++i) {
          s.Add(agent_prefix + kStateNames[i], static_cast<double>(counters[i]), 'd');
        }
        s.Add(agent_prefix + ".digests.avg_tput", rate.Rate(), 'g');
        if (rate.HighRate()) s.Add(agent_prefix + ".digests.high_rate", 1, 'g');
        Emit(out, std::move(s));
      });
}

void SampleSnifferEvents(base::Chan<tcp::ConnectionEvent>& events, const SamplerOutput& out,
                         const std::string& agent_prefix) {
  const std::string prefix = agent_prefix + ".connections";
  std::array<uint64_t, 9> counters{};  // codes 1 to 9
  Serve(
      events, out,
      [&](const tcp::ConnectionEvent& ev) {
        const auto code = static_cast<size_t>(ev.state);
        // Code k is counted in slot k-1, so suffix i belongs to code i+1. Code 0 and codes above 9
        // are ignored.
        if (code >= 1 && code <= counters.size()) ++counters[code - 1];
      },
      [&](tick::TimePoint t) {
        delivery::Sample s = NewSample(out, t);
        for (size_t i = 0; i < counters.size(); ++i) {
          s.Add(prefix + kConnectionSuffixes[i], static_cast<double>(counters[i]), 'd');
        }
        // Opens are codes 1 to 3 and closes are codes 4 to 8. Code 9 (encrypted) counts as
        // neither. From the cumulative totals, 10 opens and 4 closes give 6 tracked.
        const double opened = static_cast<double>(counters[0] + counters[1] + counters[2]);
        const double closed = static_cast<double>(counters[3] + counters[4] + counters[5] +
                                                  counters[6] + counters[7]);
        s.Add(prefix + ".tracked.count", opened - closed, 'g');
        Emit(out, std::move(s));
      });
}

void SampleSynResponseEvents(base::Chan<std::chrono::nanoseconds>& durations,
                             const SamplerOutput& out) {
  uint64_t count = 0;
  int64_t sum_ns = 0;
  Serve(
      durations, out,
      [&](std::chrono::nanoseconds d) {
        ++count;
        // A non-positive duration counts as 1000 ns. For example, durations of 2500 ns and 0 sum
        // to 3500, which is reported as 3.5 µs.
        sum_ns += d.count() > 0 ? d.count() : 1000;
      },
      [&](tick::TimePoint t) {
        delivery::Sample s = NewSample(out, t);
        s.Add("host.connections.tput", static_cast<double>(count), 'g');
        s.Add("host.connections.time_us", static_cast<double>(sum_ns) / 1000, 'g');
        // Reset after each tick, so every sample covers one interval.
        count = 0;
        sum_ns = 0;
        Emit(out, std::move(s));
      });
}

void SamplePacketStats(const PacketStatsSource& src, const SamplerOutput& out) {
  const std::string prefix = "agents.all.libpcap." + digest::ScrubMetricNameComponent(src.device);
  // The loop ends when the tick channel closes and Recv returns nothing.
  while (std::optional<tick::TimePoint> t = out.ticks.Recv()) {
    base::Result<capture::Stat> st = src.stats();
    if (!st.ok()) {
      // Any other error is logged, and no sample is sent for that tick.
      if (st.status().kind() == base::ErrorKind::kEnded) return;  // its sniffer is gone
      log::Warnf("PacketStats: {}", st.error());
      continue;
    }
    delivery::Sample s = NewSample(out, *t);
    s.Add(prefix + ".packets_received.tput", st->Received, 'd');
    s.Add(prefix + ".packets_captured.tput", st->Captured, 'd');
    s.Add(prefix + ".packets_dropped.tput", st->Dropped, 'd');
    s.Add(prefix + ".packets_ifdropped.tput", st->IfDropped, 'd');
    for (const auto& [name, count] : st->DecodeErr) {
      s.Add(prefix + ".packets_decerr_" + name + ".tput", count, 'd');
    }
    s.Add(prefix + ".connections_tracked.count", st->ConnTracked, 'g');
    // Byte totals are added only when both callbacks exist and db_alive returns true. They are
    // multiplied by src.scale.
    if (src.global_bytes && src.db_alive && src.db_alive()) {
      const auto [received, sent] = src.global_bytes();
      s.Add("host.status.bytes_received", static_cast<double>(received * src.scale), 'd');
      s.Add("host.status.bytes_sent", static_cast<double>(sent * src.scale), 'd');
    }
    Emit(out, std::move(s));
  }
}

void SampleLoginFailureEvents(base::Chan<uint8_t>& logins, const SamplerOutput& out,
                              std::function<void()> on_closed, tick::SignalChan* done) {
  std::array<uint64_t, 3> counts{};  // blocked, failure, other
  for (;;) {
    uint8_t code = 0;
    tick::TimePoint t{};
    bool ok = false;
    const int which = base::Select(
        {base::SelectCase::Recv(logins, &code, &ok), base::SelectCase::Recv(out.ticks, &t, &ok)});
    // Only the closing of logins runs on_closed and closes done. If ticks closes first, the task
    // returns without either.
    if (which == 0 && !ok) {
      if (on_closed) on_closed();
      if (done != nullptr) done->Close();
      return;
    }
    if (!ok) return;
    if (which == 0) {
      // Codes 0 and 1 count as blocked and failure. Any higher code goes to other.
      ++counts[code < 2 ? code : 2];
      continue;
    }
    delivery::Sample s = NewSample(out, t);
    s.Add("host.auth.blocked.tput", static_cast<double>(counts[0]), 'g');
    s.Add("host.auth.failure.tput", static_cast<double>(counts[1]), 'g');
    s.Add("host.auth.other.tput", static_cast<double>(counts[2]), 'g');
    // Counts restart each tick, unlike the cumulative connection and digest counters.
    counts = {};
    Emit(out, std::move(s));
  }
}

}  // namespace nb::metrics
