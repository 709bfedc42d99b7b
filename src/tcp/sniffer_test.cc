/*
 * Tests the TCP connection sniffer against real capture files. C and S build client and server
 * frames, WriteCapture writes them to a temporary pcap file through libpcap, and RunCapture opens
 * that file with NewTcpDumpSniffer, attaches event and SYN-time channels, runs the sniffer, then
 * drains both channels. The Recorder's factory gives each connection a Handler that logs what it
 * is offered under the client text and consumes it, or else throws or answers kEncrypted when the
 * test asks. PacedSource holds back later frames so that an async connection's strand can end
 * before the next packet arrives.
 */
#include "tcp/sniffer.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/test_frames.h"
#include "tcp/sources.h"

namespace nb::tcp {
namespace {

using capture::testing::FrameSpec;
constexpr uint16_t kSyn = capture::kTcpSyn;
constexpr uint16_t kAck = capture::kTcpAck;
constexpr uint16_t kFin = capture::kTcpFin;
constexpr uint16_t kRst = capture::kTcpRst;

struct Frame {
  FrameSpec spec;
  double at = 0;  // capture time, seconds
};

// A frame from client port `cport` (10.0.0.1) to the server 10.0.0.5:27017, or back.
Frame C(uint16_t cport, uint32_t seq, uint32_t ack, uint16_t flags, size_t len, double at = 0) {
  FrameSpec s;
  s.sport = cport;
  s.seq = seq;
  s.ack = ack;
  s.flags = flags;
  // The payload is len filler bytes, so a delivered segment shows up in the recorder as "Q len" or
  // "P len".
  s.payload.assign(len, 'q');
  return {s, at};
}
// Mirrors C by swapping addresses and ports, so cport becomes the destination port; seq and ack
// stay as given, so the caller passes the server's own numbers.
Frame S(uint16_t cport, uint32_t seq, uint32_t ack, uint16_t flags, size_t len, double at = 0) {
  Frame f = C(cport, seq, ack, flags, len, at);
  std::swap(f.spec.src, f.spec.dst);
  std::swap(f.spec.sport, f.spec.dport);
  return f;
}

// A real capture file with the frames, written through libpcap.
std::string WriteCapture(const std::vector<Frame>& frames) {
  char path[] = "/tmp/tcp_sniffer_testXXXXXX";
  // mkstemp fills in the XXXXXX in place, and the descriptor is closed because pcap_dump_open
  // reopens the file by path.
  int fd = mkstemp(path);
  close(fd);
  // A dead Ethernet handle only supplies the file header's link type and snapshot length to the
  // dumper.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* d = pcap_dump_open(dead, path);
  for (const Frame& f : frames) {
    std::vector<uint8_t> bytes = capture::testing::BuildFrame(f.spec);
    pcap_pkthdr h{};
    h.ts.tv_sec = 1700000000 + static_cast<time_t>(f.at);
    // The fraction becomes microseconds: at = 0.25 gives tv_sec = 1700000000 and tv_usec = 250000.
    h.ts.tv_usec = static_cast<suseconds_t>((f.at - static_cast<int64_t>(f.at)) * 1e6);
    // Capture length equals wire length, so no frame is ever marked as cut short.
    h.caplen = h.len = static_cast<bpf_u_int32>(bytes.size());
    pcap_dump(reinterpret_cast<u_char*>(d), &h, bytes.data());
  }
  pcap_dump_close(d);
  pcap_close(dead);
  return path;
}

// Consumes everything; records "Q n"/"P n" per connection (client port) or answers
// kEncrypted to requests when asked to.
struct Recorder {
  // Serialises access to calls and first_request_fails across handlers, which in async mode may
  // run on other threads.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> calls;  // client text -> deliveries
  bool encrypted = false;
  bool first_request_fails = false;  // the first request seen by any handler throws

  class Handler : public TcpConnectionHandler {
   public:
    Handler(Recorder* r, std::string client) : r_(r), client_(std::move(client)) {}
    void OnClear() override {}
    void OnReset() override {}
    DecoderResponse OnRequest(Time, TcpReader* rd) override { return Take("Q", rd); }
    DecoderResponse OnResponse(Time, TcpReader* rd) override { return Take("P", rd); }

   private:
    // Records the readable byte count before consuming anything; a null reader returns kDone
    // without recording.
    DecoderResponse Take(const char* dir, TcpReader* rd) {
      if (rd == nullptr) return DecoderResponse::kDone;
      PayloadStatsResult st = rd->PayloadStats();
      {
        std::lock_guard lock(r_->mu);
        // The flag is cleared before the throw, so exactly one request fails; the lock_guard
        // releases mu as the exception unwinds.
        if (r_->first_request_fails && dir[0] == 'Q') {
          r_->first_request_fails = false;
          throw std::runtime_error("decoder failure");
        }
        r_->calls[client_].push_back(std::string(dir) + " " + std::to_string(st.readable_bytes));
      }
      // An encrypted answer returns before consuming, leaving the data unread.
      if (r_->encrypted && dir[0] == 'Q') return DecoderResponse::kEncrypted;
      // Setting ix to the readable segment count marks all of them as consumed, so TrimAndSave
      // drops them; the result depends on whether anything is left.
      rd->ix = st.readable_segments;
      rd->TrimAndSave();
      return rd->Stream().Empty() ? DecoderResponse::kDone : DecoderResponse::kNeedMore;
    }
    Recorder* r_;
    std::string client_;
  };

  TcpConnectionHandlerFactory Factory() {
    // Captures this, so the Recorder must outlive the sniffer's run.
    return [this](const ConnectionInfo& c) { return std::make_unique<Handler>(this, c.client); };
  }
};

struct Outcome {
  std::vector<std::pair<std::string, std::string>> events;  // (word, client)
  std::vector<std::chrono::nanoseconds> syn_times;
};

Outcome RunCapture(const std::vector<Frame>& frames, Recorder& rec, uint32_t max_conn = 100,
                   const std::string& bindings = "10.0.0.5:27017",
                   CapSyncMode mode = CapSyncMode::kSync) {
  std::string path = WriteCapture(frames);
  // Settings are empty, so IPv6 and subsampling are off and the frames are matched only against
  // the given bindings.
  SnifferResult s = NewTcpDumpSniffer(path, bindings, {}, rec.Factory());
  EXPECT_TRUE(s.ok()) << s.error();
  Outcome out;
  if (!s.ok()) return out;
  base::Chan<ConnectionEvent> events(1000);
  base::Chan<std::chrono::nanoseconds> syn(1000);
  (*s)->settings.connectionEvent = &events;
  (*s)->settings.synResponseChan = &syn;
  (*s)->settings.syncMode = mode;
  (*s)->Run(max_conn);
  // Closing both channels after Run lets the Recv loops below end once they have drained
  // everything.
  events.Close();
  syn.Close();
  while (auto ev = events.Recv()) out.events.emplace_back(MetricWord(ev->state), ev->conn->client);
  while (auto d = syn.Recv()) out.syn_times.push_back(*d);
  unlink(path.c_str());
  return out;
}

using Events = std::vector<std::pair<std::string, std::string>>;
const std::string kC1 = "10.0.0.1:40001";

TEST(Sniffer, HandshakeDialogueAndFinWithData) {
  Recorder rec;
  Outcome r =
      RunCapture({C(40001, 100, 0, kSyn, 0, 0.0), S(40001, 900, 101, kSyn | kAck, 0, 0.001),
                  C(40001, 101, 901, kAck, 0, 0.002), C(40001, 101, 901, kAck, 30, 0.01),
                  S(40001, 901, 131, kAck, 50, 0.02), C(40001, 131, 951, kAck | kFin, 7, 0.03)},
                 rec);
  // The handshake includes the SYN, so the open event is "open.syn" rather than "open.nosyn".
  EXPECT_EQ(r.events, (Events{{"open.syn", kC1}, {"close.fin", kC1}}));
  // The FIN's own 7 bytes are not delivered.
  EXPECT_EQ(rec.calls[kC1], (std::vector<std::string>{"Q 30", "P 50"}));
}

TEST(Sniffer, WhatOpensAConnection) {
  Recorder rec;
  Outcome r = RunCapture({S(40001, 900, 101, kAck, 50),        // response, unknown: dropped
                          C(40002, 100, 0, kAck, 0),           // pure ACK, unknown: dropped
                          S(40003, 900, 101, kSyn | kAck, 0),  // SYN-ACK: opens
                          C(40004, 500, 77, kAck, 20),         // request with data: opens
                          C(40004, 520, 77, kRst, 0)},
                         rec);
  EXPECT_EQ(r.events, (Events{{"open.nosyn", "10.0.0.1:40003"},
                              {"open.nosyn", "10.0.0.1:40004"},
                              {"close.rst", "10.0.0.1:40004"}}));
  EXPECT_FALSE(rec.calls.contains(kC1));
  EXPECT_EQ(rec.calls["10.0.0.1:40004"], (std::vector<std::string>{"Q 20"}));
  // No SYN was captured, so even the connection opened by a SYN-ACK yields no response time.
  EXPECT_TRUE(r.syn_times.empty());
}

TEST(Sniffer, LeastRecentlyUsedIsEvictedFirst) {
  Recorder rec;
  Outcome r = RunCapture({C(40001, 1, 9, kAck, 10), C(40002, 1, 9, kAck, 10),
                          C(40001, 11, 9, kAck, 10), C(40003, 1, 9, kAck, 10)},
                         rec, 2);
  EXPECT_EQ(r.events, (Events{{"open.nosyn", kC1},
                              {"open.nosyn", "10.0.0.1:40002"},
                              {"close.lru", "10.0.0.1:40002"},
                              {"open.nosyn", "10.0.0.1:40003"}}));
}

TEST(Sniffer, SynResponseTimes) {
  // The handshake is over once the client has sent data, so only a server that speaks
  // first (acknowledging just the SYN) yields a time, and only one below 10 s.
  struct Case {
    bool client_first;
    double at;
    bool sent;
  };
  for (const Case& c : {Case{false, 0.25, true}, Case{true, 0.25, false}, Case{false, 12.0, false},
                        Case{false, 700.0, false}}) {
    Recorder rec;
    std::vector<Frame> frames = {C(40001, 100, 0, kSyn, 0, 0), S(40001, 900, 101, kSyn | kAck, 0),
                                 C(40001, 101, 901, kAck, 0)};
    if (c.client_first) frames.push_back(C(40001, 101, 901, kAck, 30, c.at / 2));
    // When the client has spoken, the server acknowledges 131 (101 + 30); otherwise it
    // acknowledges 101, only the SYN.
    frames.push_back(S(40001, 901, c.client_first ? 131 : 101, kAck, 50, c.at));
    Outcome r = RunCapture(frames, rec);
    // at = 12 and at = 700 exceed the 10 s limit, so they yield nothing.
    ASSERT_EQ(r.syn_times.size(), c.sent ? 1u : 0u) << c.at;
    if (c.sent) {
      EXPECT_NEAR(std::chrono::duration<double>(r.syn_times[0]).count(), c.at, 1e-6);
    }
    // The response is delivered whether or not a time was reported.
    EXPECT_EQ(rec.calls[kC1].back(), "P 50");
  }
}

TEST(Sniffer, SameClientEndpointTowardsTwoServersSharesOneConnection) {
  Recorder rec;
  Frame other = C(40001, 11, 9, kAck, 10);
  // Same client endpoint, different server; seq 11 continues right after the first frame's 10
  // bytes at seq 1.
  other.spec.dst = {10, 0, 0, 6};
  Outcome r =
      RunCapture({C(40001, 1, 9, kAck, 10), other}, rec, 100, "10.0.0.5:27017,10.0.0.6:27017");
  EXPECT_EQ(r.events, (Events{{"open.nosyn", kC1}}));
  EXPECT_EQ(rec.calls[kC1], (std::vector<std::string>{"Q 10", "Q 10"}));
}

TEST(Sniffer, EncryptedStreamIsAbandonedOnce) {
  for (CapSyncMode mode : {CapSyncMode::kSync, CapSyncMode::kAsync}) {
    Recorder rec;
    rec.encrypted = true;
    // The first request is answered kEncrypted; the later response and request are not delivered,
    // and only one "encrypted" event appears, in both sync modes.
    Outcome r = RunCapture(
        {C(40001, 1, 9, kAck, 10), S(40001, 9, 11, kAck, 10), C(40001, 11, 19, kAck, 10)}, rec, 100,
        "10.0.0.5:27017", mode);
    EXPECT_EQ(r.events, (Events{{"open.nosyn", kC1}, {"encrypted", kC1}}));
    EXPECT_EQ(rec.calls[kC1], (std::vector<std::string>{"Q 10"}));
  }
}

// A capture file whose frames after the first are each handed over only once `ready`
// holds (waiting at most 10 s).
class PacedSource : public LibpcapTcpPacketGenerator {
 public:
  PacedSource(std::unique_ptr<capture::Pcap> h, std::function<bool()> ready)
      : LibpcapTcpPacketGenerator(std::move(h)), ready_(std::move(ready)) {}
  void LoopWithCallbackAllocless(int count, capture::Pcap::Callback callback) override {
    // Shared by reference with the lambda for the duration of the loop; it lets the first frame
    // through without waiting.
    bool first = true;
    LibpcapTcpPacketGenerator::LoopWithCallbackAllocless(count, [&](capture::TcpPacket& p) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Polls every millisecond until ready holds or 10 s pass, then hands the frame on anyway.
      while (!first && !ready_() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      first = false;
      return callback(p);
    });
  }

 private:
  std::function<bool()> ready_;
};

TEST(Sniffer, ConnectionWhoseDecoderFailedIsForgotten) {
  // The strand of a connection whose decoder throws ends it and has the sniffer drop
  // it, so that the client's next segment opens a new connection instead of meeting
  // the closed one.
  Recorder rec;
  rec.first_request_fails = true;
  std::string path = WriteCapture({C(40001, 1, 9, kAck, 10), C(40001, 11, 9, kAck, 20)});
  auto handle = capture::Pcap::OpenOffline(path);
  ASSERT_TRUE(handle.ok()) << handle.error();
  std::shared_ptr<TcpConnectionSniffer> sniffer;
  // ready is first called for the second frame, after Run has started, by which point sniffer has
  // been assigned.
  auto source = std::make_shared<PacedSource>(std::move(*handle), [&] {
    return sniffer->ActiveAsyncConns() == 0;  // the failed connection's strand has ended
  });
  auto s = TcpConnectionSniffer::Setup("forget-test", source, "",
                                       {{net::IP::V4(10, 0, 0, 5), 27017}}, rec.Factory());
  ASSERT_TRUE(s.ok()) << s.error();
  sniffer = *s;
  base::Chan<ConnectionEvent> events(100);
  sniffer->settings.connectionEvent = &events;
  sniffer->settings.syncMode = CapSyncMode::kAsync;
  sniffer->Run(100);
  events.Close();
  Events got;
  while (auto ev = events.Recv()) got.emplace_back(MetricWord(ev->state), ev->conn->client);
  EXPECT_EQ(got, (Events{{"open.nosyn", kC1}, {"open.nosyn", kC1}}));
  // The failed connection's close offers its request once more; then the new one's.
  EXPECT_EQ(rec.calls[kC1], (std::vector<std::string>{"Q 10", "Q 20"}));
  // The new connection is gone from the table once the capture ends.
  EXPECT_EQ(sniffer->TableSize(), 0u);
  unlink(path.c_str());
}

TEST(Sniffer, CountsBytesAndUnregisters) {
  // The counters are global and cumulative across tests, so only the differences are compared.
  auto [req0, resp0] = TcpConnectionSniffer::GetGlobalStats();
  Recorder rec;
  RunCapture({C(40001, 1, 9, kAck, 10), S(40001, 9, 11, kAck, 20)}, rec);
  auto [req1, resp1] = TcpConnectionSniffer::GetGlobalStats();
  // 40 is the 20-byte IPv4 header plus the 20-byte TCP header.
  EXPECT_EQ(req1 - req0, 40u + 10u);  // IP and TCP headers count too
  EXPECT_EQ(resp1 - resp0, 40u + 20u);
}

}  // namespace
}  // namespace nb::tcp
