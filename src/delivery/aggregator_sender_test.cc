/*
 * Tests the counter report, URI choice, the three send loops against local UDP and Unix listeners,
 * and the Pacer. A testing clock set at a whole second makes every time inside the second exact.
 * Each loop runs either on a thread, with its output read while it runs, or inline after stats has
 * already been closed. Binary frames are read back into a name-to-value map, so the checks do not
 * depend on where one frame ends and the next begins.
 */
#include "delivery/aggregator_sender.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <thread>

#include "base/bytes.h"
#include "delivery/aggregator_wire.h"
#include "delivery/testing_listeners.h"
#include "tick/testing_clock.h"

namespace nb::delivery {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A whole second since the epoch; kT0 is its start, so At(ms) in the Pacer tests is exactly ms
// milliseconds into the second.
constexpr uint32_t kSecond = 1'700'000'000;
const tick::TimePoint kT0{seconds(kSecond)};

// Names are "<prefix>.<three-digit index>", padded with 'x' to name_len, and each value is its
// index: MakeSample(t, 400, "n", 40) ends with "n.399" followed by 35 x's, with value 399.
Sample MakeSample(uint32_t ts, int specimens, std::string_view prefix = "m",
                  size_t name_len = 0) {
  Sample s;
  s.host = 42;
  s.timestamp = ts;
  for (int i = 0; i < specimens; ++i) {
    std::string name = fmt::format("{}.{:03}", prefix, i);
    if (name.size() < name_len) name.append(name_len - name.size(), 'x');
    s.Add(name, i, 'c');
  }
  return s;
}

// Parses binary frames back into name -> value.
void ParseFrame(const std::string& frame, std::map<std::string, double>& out) {
  base::ByteView b = base::AsBytes(frame);
  ASSERT_GE(b.size(), 16u);
  // The frame must be whole: its first two bytes hold its full size, and its records, which start
  // after the 16-byte header, must end exactly at its end.
  ASSERT_EQ(base::LoadBE16(b.data()), b.size());
  size_t n = base::LoadBE16(b.data() + 2);
  size_t pos = 16;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_LE(pos + 10, b.size());
    double v = std::bit_cast<double>(base::LoadBE64(b.data() + pos));
    // A record is an 8-byte value, a type byte that is skipped here, a length byte and then the
    // name.
    size_t len = b[pos + 9];
    out[std::string(frame.substr(pos + 10, len))] = v;
    pos += 10 + len;
  }
  EXPECT_EQ(pos, b.size());
}

TEST(SenderCounters, ReportLine) {
  SenderCounters c{3, 100, 2, 1, "boom"};
  EXPECT_EQ(c.Report("SendToAggregator(x): "),
            "SendToAggregator(x): cntMetrics=3  cntBytes=100  cntWrites=2  cntWriteErrors=1 "
            "(last error: boom)");
  EXPECT_EQ(SenderCounters{}.Report(""),
            "cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: <nil>)");
  EXPECT_EQ(MetricsSentName("nb-docdb-query"), "agents.nb_docdb_query.metrics_sent.count");
}

TEST(ChooseAggregatorUri, RetriesSocketForFourSecondsThenFallsBack) {
  UdpListener udp;
  tick::TestingClock clock(kT0);
  // The missing socket path fails on every try, so the UDP address is chosen only after the window
  // has passed; the pauses bring the clock to 4200 ms, which is inside the asserted range.
  auto uri = ChooseAggregatorUri({"/nonexistent/nimbara/ipc.gob", udp.Addr()}, clock, kT0);
  ASSERT_TRUE(uri.ok()) << uri.error();
  EXPECT_EQ(*uri, udp.Addr());
  EXPECT_GE(clock.Now() - kT0, seconds(4));
  EXPECT_LT(clock.Now() - kT0, milliseconds(4300));

  UnixListener listener;
  tick::TestingClock clock2(kT0);
  // A listening socket works on the first try, so no pause is taken and the clock does not move.
  auto first = ChooseAggregatorUri({listener.path(), udp.Addr()}, clock2, kT0);
  EXPECT_EQ(first.value_or(""), listener.path());
  EXPECT_EQ(clock2.Now(), kT0);

  // Both paths fail; the first is retried through the window, and the second gets a single
  // attempt.
  auto none = ChooseAggregatorUri({"/nonexistent/a", "/nonexistent/b"}, clock2, kT0);
  EXPECT_EQ(none.error(), "No valid aggregator URIs");
}

TEST(TextLoop, DatagramsCloseAt508BytesAndLastEndsWithLineFeed) {
  UdpListener udp;
  base::Chan<Sample> stats(4);
  tick::SignalChan done(0);
  tick::TestingClock clock(kT0);
  // The loop returns only after stats has been closed and drained, so join waits until every
  // datagram has been written.
  std::thread t([&] {
    EXPECT_TRUE(SendTextToAggregator(stats, done, udp.Addr(), "nb-docdb-query", clock).ok());
  });
  ASSERT_TRUE(stats.Send(MakeSample(kSecond, 60, "host.metric.name")));
  stats.Close();
  t.join();
  EXPECT_TRUE(done.Closed());

  std::vector<std::string> datagrams;
  std::string d;
  while (udp.Recv(d, 200)) datagrams.push_back(d);
  ASSERT_GE(datagrams.size(), 2u);
  std::string all;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const std::string& g = datagrams[i];
    // Every datagram but the last was closed by the size check and has no trailing line feed, so
    // one is put back to rebuild the stream of lines.
    if (i + 1 < datagrams.size()) {
      EXPECT_GE(g.size(), 508u);
      EXPECT_NE(g.back(), '\n');
      all += g + "\n";
    } else {
      EXPECT_EQ(g.back(), '\n');
      all += g;
    }
  }
  EXPECT_NE(all.find("42 host.metric.name.000 0 c\n"), std::string::npos);
  EXPECT_NE(all.find("42 agents.nb_docdb_query.metrics_sent.count 60 c\n"), std::string::npos);
  // 60 specimen lines plus the counter line, whose value of 60 is the count taken before the
  // counter was added.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 61);
}

TEST(TextLoop, RefusesUnixSocket) {
  UnixListener listener;
  base::Chan<Sample> stats(1);
  tick::SignalChan done(0);
  tick::TestingClock clock(kT0);
  EXPECT_EQ(SendTextToAggregator(stats, done, listener.path(), "a", clock).message(),
            "plain over unix socket not yet supported");
}

TEST(StreamLoop, FramesCarryEverySpecimenAndTheCounter) {
  UnixListener listener;
  base::Chan<Sample> stats(4);
  tick::SignalChan done(0);
  tick::TestingClock clock(kT0);
  std::thread t([&] {
    EXPECT_TRUE(SendGobsToAggregator(stats, done, listener.path(), "nb-docdb-query", clock).ok());
  });
  // 400 specimens of 40-byte names need more than one 7735-byte frame.
  ASSERT_TRUE(stats.Send(MakeSample(kSecond, 400, "n", 40)));
  net::UniqueFd conn = listener.Accept();
  ASSERT_TRUE(conn.valid());
  std::map<std::string, double> got;
  int frames = 0;
  // With 50-byte records (10 + 40, the counter name included), a 7735-byte frame holds 154 of
  // them, so the 401 observations take three frames: 154, 154 and 93.
  while (got.size() < 401) {
    std::vector<uint8_t> head, body;
    ASSERT_TRUE(UnixListener::ReadN(conn.get(), head, 2));
    size_t len = base::LoadBE16(head.data());
    ASSERT_LE(len, kStreamFrameCap);
    // The length in the first two bytes includes those two bytes, so len - 2 more bytes follow.
    ASSERT_TRUE(UnixListener::ReadN(conn.get(), body, len - 2));
    std::string frame(head.begin(), head.end());
    frame.append(body.begin(), body.end());
    ParseFrame(frame, got);
    ++frames;
  }
  stats.Close();
  t.join();
  EXPECT_TRUE(done.Closed());
  EXPECT_GE(frames, 3);
  EXPECT_EQ(got["agents.nb_docdb_query.metrics_sent.count"], 400);
  EXPECT_EQ(got[std::string("n.399") + std::string(35, 'x')], 399);
}

TEST(PacketLoop, SendsEverythingInSmallFramesAndFlushesOnClose) {
  UdpListener udp;
  base::Chan<Sample> stats(8);
  tick::SignalChan done(0);
  // The clock stays early in the current second, so current samples wait for
  // pacing; the close must still deliver them.
  tick::TestingClock clock(kT0 + milliseconds(5));
  ASSERT_TRUE(stats.Send(MakeSample(kSecond - 1, 30, "old", 20)));
  ASSERT_TRUE(stats.Send(MakeSample(kSecond, 30, "new", 20)));
  // Because stats is closed before the loop starts, the loop runs on this thread and flushes the
  // pacer on its way out. Records of 30 bytes fit 16 to a 508-byte frame, so each sample needs two
  // frames.
  stats.Close();
  EXPECT_TRUE(SendGobsToAggregator(stats, done, udp.Addr(), "", clock).ok());
  std::map<std::string, double> got;
  std::string d;
  while (udp.Recv(d, 200)) {
    EXPECT_LE(d.size(), kPacketFrameCap);
    ParseFrame(d, got);
  }
  EXPECT_EQ(got.size(), 60u);  // no counter without an agent name
}

class PacerTest : public ::testing::Test {
 protected:
  std::vector<uint32_t> sent_ts_;
  std::vector<size_t> sent_sizes_;
  // The send function records the time stamp and the specimen count of each released sample
  // instead of writing it anywhere.
  Pacer pacer_{[this](const Sample& s) {
    sent_ts_.push_back(s.timestamp);
    sent_sizes_.push_back(s.points.size());
  }};
  static tick::TimePoint At(int ms) { return kT0 + milliseconds(ms); }
};

TEST_F(PacerTest, EarlierSecondGoesOutAtOnce) {
  // The current-second sample at 100 ms waits, while the earlier-second sample goes out at once,
  // ahead of it.
  pacer_.OnSample(MakeSample(kSecond, 1), At(100));
  pacer_.OnSample(MakeSample(kSecond - 1, 1), At(100));
  EXPECT_EQ(sent_ts_, std::vector<uint32_t>{kSecond - 1});
  EXPECT_EQ(pacer_.waiting(), 1u);
}

TEST_F(PacerTest, LateSampleReleasesWaitingFirstAndUpdatesAverage) {
  pacer_.OnSample(MakeSample(kSecond, 10), At(100));
  pacer_.OnSample(MakeSample(kSecond, 20), At(200));
  EXPECT_TRUE(sent_ts_.empty());
  // 800 ms is past the window, so the two waiting samples go out first and the late one after
  // them; the 30 specimens that waited update the average.
  pacer_.OnSample(MakeSample(kSecond, 5), At(800));
  EXPECT_EQ(sent_sizes_, (std::vector<size_t>{10, 20, 5}));
  EXPECT_EQ(pacer_.waiting(), 0u);
  EXPECT_DOUBLE_EQ(pacer_.average(), (30 + 14 * 100.0) / 15);
}

TEST_F(PacerTest, TimerReleasesInProportionToTheWindow) {
  for (int i = 0; i < 10; ++i) pacer_.OnSample(MakeSample(kSecond, 2), At(10));
  pacer_.OnTimer(At(20));  // within the first step: nothing
  EXPECT_TRUE(sent_sizes_.empty());
  // average 100: allowance (300 + 25) / 50 = 6; at 100 ms the target is
  // 71/725 * 100 = 9, so 6 specimens (3 samples) go.
  pacer_.OnTimer(At(100));
  EXPECT_EQ(sent_sizes_.size(), 3u);
  // At 130 ms: target 101/725*100 - 6 = 7, limit 6 + 6 = 12: 3 more.
  pacer_.OnTimer(At(130));
  EXPECT_EQ(sent_sizes_.size(), 6u);
  // Past the window everything waiting goes.
  pacer_.OnTimer(At(750));
  EXPECT_EQ(sent_sizes_.size(), 10u);
  EXPECT_EQ(pacer_.waiting(), 0u);
}

TEST_F(PacerTest, AtLeastOneSamplePerStep) {
  pacer_.OnSample(MakeSample(kSecond, 50), At(1));
  pacer_.OnSample(MakeSample(kSecond, 50), At(1));
  pacer_.OnTimer(At(31));  // target rounds down to 0
  // The step still releases one whole sample of 50, even though the limit is 0.
  EXPECT_EQ(sent_sizes_.size(), 1u);
  pacer_.Flush();
  EXPECT_EQ(sent_sizes_.size(), 2u);
}

}  // namespace
}  // namespace nb::delivery
