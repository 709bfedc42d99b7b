/*
 * Drives each sampling task on its own thread through the Harness queues: events are sent, the
 * test waits until the task has taken them, then a tick is sent and the one sample it answers with
 * is checked point by point. Each test ends its task by closing a queue, or by a kEnded error for
 * packet statistics, and joins the thread before the queues are destroyed.
 */
#include "metrics/sampling_tasks.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing_wait.h"

namespace nb::metrics {
namespace {

using namespace std::chrono_literals;

// The samples carry this tick's whole seconds as their timestamp, as the first test checks.
const tick::TimePoint kTick{std::chrono::seconds(1700000000)};

// A task's queues, with the task on its own thread.
struct Harness {
  base::Chan<tick::TimePoint> ticks{1};
  base::Chan<delivery::Sample> stats{10};
  SamplerOutput out{ticks, stats, 5, false};
  delivery::Sample TickAndGet() {
    ticks.Send(kTick);
    // Waits for the task's answer to the tick; if stats closes instead, the failed EXPECT is
    // reported and an empty sample is returned.
    auto s = stats.Recv();
    EXPECT_TRUE(s);
    return s.value_or(delivery::Sample{});
  }
};

// -1 marks a point the sample lacks, so a test can tell a point that was never emitted from one
// emitted as 0.
double V(const delivery::Sample& s, const std::string& name) {
  auto it = s.points.find(name);
  return it == s.points.end() ? -1 : it->second.value;
}

TEST(SamplingTasks, TrackSamplesDigestsCountsKnownStates) {
  Harness h;
  base::Chan<uint8_t> states(10);
  std::thread t([&] { TrackSamplesDigests(states, h.out, 10, "agents.q"); });
  // The checks below show how these four codes are counted: one samples_sent, two digests_sent,
  // and 9 under no name at all.
  for (uint8_t v : {0, 6, 6, 9}) states.Send(v);
  // Taken is enough: the task handles the tick only after what it took.
  ASSERT_TRUE(base::WaitUntil([&] { return states.Len() == 0; }));
  delivery::Sample s = h.TickAndGet();
  EXPECT_EQ(s.host, 5u);
  EXPECT_EQ(s.timestamp, 1700000000u);
  EXPECT_EQ(V(s, "agents.q.samples_sent.tput"), 1);
  EXPECT_EQ(V(s, "agents.q.digests_sent.tput"), 2);
  EXPECT_EQ(V(s, "agents.q.digests_discarded.tput"), 0);
  EXPECT_EQ(s.points.size(), 9u) << "eight counters and the average; 9 counts nowhere";
  EXPECT_EQ(s.points.at("agents.q.samples_sent.tput").type, 'd');
  states.Close();
  t.join();
}

TEST(SamplingTasks, SnifferEventsTrackedCount) {
  Harness h;
  base::Chan<tcp::ConnectionEvent> events(20);
  std::thread t([&] { SampleSnifferEvents(events, h.out, "agents.q"); });
  using S = tcp::ConnectionState;
  for (S st : {S::kOpenSyn, S::kOpenSyn, S::kOpenHint, S::kCloseFin, S::kEncrypted, S::kEncrypted,
               S::kEncrypted}) {
    // The events carry no connection; only their state is counted.
    events.Send({st, nullptr});
  }
  ASSERT_TRUE(base::WaitUntil([&] { return events.Len() == 0; }));
  delivery::Sample s = h.TickAndGet();
  EXPECT_EQ(V(s, "agents.q.connections.tracked.count"), 2);
  EXPECT_EQ(V(s, "agents.q.connections.encrypted.tput"), 3);
  // No decoder close was sent, so this counter reads 0 rather than being absent.
  EXPECT_EQ(V(s, "agents.q.connections.close.decoder.tput"), 0);
  // Closing the tick queue, not the event queue, is enough to end this task.
  h.ticks.Close();
  t.join();
}

TEST(SamplingTasks, SynResponsesPerTick) {
  Harness h;
  base::Chan<std::chrono::nanoseconds> d(10);
  std::thread t([&] { SampleSynResponseEvents(d, h.out); });
  d.Send(-5ns);
  d.Send(3000ns);
  ASSERT_TRUE(base::WaitUntil([&] { return d.Len() == 0; }));
  delivery::Sample s = h.TickAndGet();
  EXPECT_EQ(V(s, "host.connections.tput"), 2);
  EXPECT_EQ(V(s, "host.connections.time_us"), 4);
  // A tick with no new durations reads zero, so both values are per tick, not running totals.
  s = h.TickAndGet();
  EXPECT_EQ(V(s, "host.connections.tput"), 0);
  EXPECT_EQ(V(s, "host.connections.time_us"), 0);
  d.Close();
  t.join();
}

TEST(SamplingTasks, PacketStatsWithGlobalBytesOnlyWhileAlive) {
  Harness h;
  bool alive = false;
  int calls = 0;
  PacketStatsSource src;
  src.device = "eth0";
  src.stats = [&]() -> base::Result<capture::Stat> {
    // The second call fails with an error that is not kEnded, so that tick yields no sample and
    // the task keeps running.
    if (++calls == 2) return base::Result<capture::Stat>::Error("busy");
    capture::Stat st;
    st.Received = 10;
    st.DecodeErr = {{"truncated", 2}};
    st.ConnTracked = 3;
    return st;
  };
  src.global_bytes = [] { return std::pair<uint64_t, uint64_t>{100, 200}; };
  src.db_alive = [&] { return alive; };
  // Only the global byte totals are scaled: (100, 200) is reported below as 200 received and 400
  // sent, while the device counters stay as given.
  src.scale = 2;
  std::thread t([&] { SamplePacketStats(src, h.out); });
  delivery::Sample s = h.TickAndGet();
  EXPECT_EQ(V(s, "agents.all.libpcap.eth0.packets_received.tput"), 10);
  EXPECT_EQ(V(s, "agents.all.libpcap.eth0.packets_decerr_truncated.tput"), 2);
  EXPECT_EQ(V(s, "agents.all.libpcap.eth0.connections_tracked.count"), 3);
  // db_alive is false, so no host.status point is emitted at all.
  EXPECT_EQ(V(s, "host.status.bytes_received"), -1);
  alive = true;
  h.ticks.Send(kTick);  // the failing call: nothing for this tick
  s = h.TickAndGet();
  EXPECT_EQ(V(s, "host.status.bytes_received"), 200);
  EXPECT_EQ(V(s, "host.status.bytes_sent"), 400);
  h.ticks.Close();
  t.join();
}

// A sniffer that is gone ends its statistics task; an error of any other kind,
// whatever its text, only skips the tick.
TEST(SamplingTasks, PacketStatsEndWithTheirSniffer) {
  Harness h;
  PacketStatsSource src;
  src.device = "eth0";
  int calls = 0;
  src.stats = [&]() -> base::Result<capture::Stat> {
    if (++calls == 1) return base::Result<capture::Stat>::Error("EOF");
    return base::Result<capture::Stat>::Error("EOF", base::ErrorKind::kEnded);
  };
  src.global_bytes = [] { return std::pair<uint64_t, uint64_t>{0, 0}; };
  src.db_alive = [] { return false; };
  std::thread t([&] { SamplePacketStats(src, h.out); });
  h.ticks.Send(kTick);
  h.ticks.Send(kTick);
  t.join();  // ends by itself: the ticks stay open
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(h.stats.Len(), 0u);
  h.ticks.Close();
}

TEST(SamplingTasks, DryRunCountsButSendsNothing) {
  Harness h;
  h.out.dry_run = true;
  base::Chan<uint8_t> logins(4);
  // Recv below returns once the task closes done after logins has closed.
  tick::SignalChan done(0);
  bool cleared = false;
  std::thread t([&] {
    SampleLoginFailureEvents(
        logins, h.out, [&] { cleared = true; }, &done);
  });
  logins.Send(1);
  // The samples built for these ticks never reach stats, as the last check shows.
  h.ticks.Send(kTick);
  h.ticks.Send(kTick);
  logins.Close();
  done.Recv();
  t.join();
  EXPECT_TRUE(cleared);
  EXPECT_EQ(h.stats.Len(), 0u);
}

}  // namespace
}  // namespace nb::metrics
