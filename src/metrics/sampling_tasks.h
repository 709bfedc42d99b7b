// The small sampling tasks that turn event streams other than query events
// (sampling outcomes, connection events, SYN response times, capture
// statistics, login outcomes) into one metric sample per tick each. Each
// task owns its counters and ends when one of its queues closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/chan.h"
#include "base/result.h"
#include "capture/pcap.h"
#include "delivery/sample.h"
#include "tcp/handler.h"
#include "tick/clock.h"

namespace nb::metrics {

// What every sampling task shares: its tick queue, where samples go, and how
// they are stamped. In dry-run mode samples are built but not sent.
struct SamplerOutput {
  base::Chan<tick::TimePoint>& ticks;
  base::Chan<delivery::Sample>& stats;
  uint64_t host = 0;
  bool dry_run = false;
};

// Counts SampleDigestState codes (totals over the task's life) and watches
// the rate of new digests.
void TrackSamplesDigests(base::Chan<uint8_t>& states, const SamplerOutput& out,
                         double max_avg_digest_rate, const std::string& agent_prefix);

// Counts connection events per kind (totals) and the connections tracked.
void SampleSnifferEvents(base::Chan<tcp::ConnectionEvent>& events, const SamplerOutput& out,
                         const std::string& agent_prefix);

// SYN response times per tick.
void SampleSynResponseEvents(base::Chan<std::chrono::nanoseconds>& durations,
                             const SamplerOutput& out);

struct PacketStatsSource {
  std::string device;
  // The device's capture statistics; the error "EOF" ends the task.
  std::function<base::Result<capture::Stat>()> stats;
  // Only for the first device: process-wide (received, sent) byte totals and
  // whether the database is alive.
  std::function<std::pair<uint64_t, uint64_t>()> global_bytes;
  std::function<bool()> db_alive;
  uint64_t scale = 1;  // subsampling scale
};
void SamplePacketStats(const PacketStatsSource& src, const SamplerOutput& out);

// Login outcomes per tick (0 blocked, 1 failure, anything else other). When
// `logins` closes, `on_closed` runs and `done` (when given) is closed.
void SampleLoginFailureEvents(base::Chan<uint8_t>& logins, const SamplerOutput& out,
                              std::function<void()> on_closed, tick::SignalChan* done);

}  // namespace nb::metrics
