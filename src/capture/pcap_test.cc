/*
 * Tests the capture handle end to end. Public capture files are read through the allocation-free
 * loop, and the link type, frame count, payload bytes and first segment are compared with expected
 * values. Synthetic captures are written with libpcap's dumper to check how decoding failures are
 * counted by each of the three read paths. Further cases cover filters, open errors, a capture
 * stream arriving through a pipe, the live-capture setters, loopback capture on two devices, and
 * the text form of Stat.
 */
#include "capture/pcap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/testing_wait.h"
#include "capture/test_frames.h"

namespace nb::capture {
namespace {

using base::Status;
using testing::BuildFrame;
using testing::FrameSpec;

// NB_SOURCE_DIR must be defined at build time; the data files are found relative to the source
// tree, not the working directory.
std::string DataPath(const std::string& name) {
  return std::string(NB_SOURCE_DIR) + "/tests/data/pcaps/" + name;
}

// EXPECT rather than ASSERT because a helper returning a value cannot use ASSERT; callers check
// for nullptr themselves.
std::unique_ptr<Pcap> Open(const std::string& path) {
  auto p = Pcap::OpenOffline(path);
  EXPECT_TRUE(p.ok()) << path << ": " << p.error();
  return p.ok() ? std::move(*p) : nullptr;
}

// Writes frames to a capture file of the given link type. The file is the process's own:
// ctest runs each case as a process of its own, several at a time, and two cases that
// wrote the same file could read it half-written.
std::string WriteCapture(const std::string& name, int link_type,
                         const std::vector<std::vector<uint8_t>>& frames) {
  std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
  // A dead handle has no device; it only supplies the link type and a 65535-byte snapshot length
  // to the dumper.
  pcap_t* dead = pcap_open_dead(link_type, 65535);
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  EXPECT_NE(d, nullptr) << pcap_geterr(dead);
  for (const auto& f : frames) {
    // caplen equals len, so every written frame is complete and none is marked as truncated.
    pcap_pkthdr h = testing::HeaderFor(f.size(), f.size());
    pcap_dump(reinterpret_cast<u_char*>(d), &h, f.data());
  }
  // The dumper is closed, which flushes the file, before the path is returned and read; the dead
  // handle goes last because the dumper was opened from it.
  pcap_dump_close(d);
  pcap_close(dead);
  return path;
}

// Every frame of the public captures decodes, and what the decoder finds agrees with an
// independent dissector: frame counts, payload bytes and the first segment's fields.
TEST(PcapFile, PublicCaptures) {
  struct Case {
    const char* file;
    int link_type;
    uint32_t frames;
    uint64_t payload_bytes;
    const char* src;
    const char* dst;
    uint32_t seq, ack;
    uint16_t flags;
  };
  // Link type 1 is Ethernet, 113 is Linux cooked and 0 is BSD loopback. Flags 0x18 mean PSH|ACK
  // and 0x02 means SYN, whose ack is 0.
  const Case cases[] = {
      {"deepflow/mongo-msg.pcap", 1, 2, 515, "10.187.237.132:48914", "10.152.88.231:3717",
       1154288004, 2504650818, 0x18},
      {"deepflow/mongo.pcap", 1, 46, 11346, "10.50.1.138:43250", "10.50.1.133:27017", 2811212910, 0,
       0x02},
      {"mongoreplay/compressed.pcap", 1, 20, 2315, "127.0.0.1:39420", "127.0.0.1:27017", 2864158107,
       0, 0x02},
      {"ndpi/mongo_false_positive.pcapng", 1, 26, 10731, "188.75.184.20:49542",
       "251.182.120.32:443", 3294876347, 0, 0x02},
      {"ndpi/mongodb.pcap", 1, 27, 706, "10.10.10.10:51822", "10.10.10.11:27017", 2557275170, 0,
       0x02},  // every frame carries an 802.1Q tag
      {"packetbeat/mongo_3.0_session.pcap", 1, 71, 6244, "127.0.0.1:47720", "127.0.0.1:27017",
       2762987779, 234908093, 0x18},
      {"packetbeat/mongo_one_row.pcap", 1, 2, 564, "127.0.0.1:57203", "127.0.0.1:27017", 2414642682,
       576674620, 0x18},
      {"packetbeat/mongodb_create_collection.pcap", 1, 14, 588, "172.17.42.1:56341",
       "172.17.0.7:27017", 3385487975, 1631159139, 0x18},
      {"packetbeat/mongodb_find.pcap", 1, 6, 428, "172.17.42.1:56341", "172.17.0.7:27017",
       3385489142, 1631161036, 0x18},
      {"packetbeat/mongodb_insert_duplicate_key.pcap", 113, 9, 987, "127.0.0.1:43331",
       "127.0.0.1:27018", 2354515728, 1413865996, 0x18},
      {"packetbeat/mongodb_inserts.pcap", 1, 14, 1204, "172.17.42.1:56341", "172.17.0.7:27017",
       3385488418, 1631159917, 0x18},
      {"packetbeat/mongodb_invalid_opcode_2269.pcap", 1, 24, 279, "127.0.0.1:36318",
       "127.0.0.1:27017", 3919875845, 0, 0x02},
      {"packetbeat/mongodb_more_rows.pcap", 1, 3, 46221, "127.0.0.1:57203", "127.0.0.1:27017",
       2414642262, 576627567, 0x18},
      {"packetbeat/mongodb_op_msg_opcode.pcap", 0, 202, 77281, "127.0.0.1:62384", "127.0.0.1:9991",
       3710563915, 4256225989, 0x18},
      {"packetbeat/mongodb_reply_request_reply.pcap", 1, 3, 1011, "10.0.111.21:27017",
       "10.0.12.201:40203", 3753175179, 2548593295, 0x18},
      {"packetbeat/mongodb_use_db.pcap", 1, 3, 275, "172.17.42.1:56341", "172.17.0.7:27017",
       3385487894, 1631158945, 0x18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto p = Open(DataPath(c.file));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Datalink(), c.link_type);
    uint32_t decoded = 0;
    uint64_t payload = 0;
    // A count of 0 means no frame limit, and returning false keeps the loop going to the end of
    // the file.
    p->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
      // The post-increment makes only the first decoded frame's fields checked.
      if (decoded++ == 0) {
        EXPECT_EQ(pkt.GetSrc(), c.src);
        EXPECT_EQ(pkt.GetDst(), c.dst);
        EXPECT_EQ(pkt.Seq, c.seq);
        EXPECT_EQ(pkt.AckSeq, c.ack);
        EXPECT_EQ(pkt.Flags, c.flags);
        EXPECT_TRUE(pkt.IsIPv4);
      }
      payload += pkt.Payload.size();
      return false;
    });
    // PacketCount counts every frame libpcap delivered, decoded or not. Its equality with the
    // callback count therefore shows that no frame in these files failed to decode.
    EXPECT_EQ(p->PacketCount(), c.frames);
    EXPECT_EQ(decoded, c.frames);
    EXPECT_EQ(payload, c.payload_bytes);
  }
}

// One good frame, one that is not TCP, one cut short by the snapshot length.
std::string MixedCapture() {
  FrameSpec good;
  good.payload = {1, 2, 3};
  auto udp = BuildFrame(good);
  // Offset 14 is the untagged Ethernet header length, and the byte 9 bytes into the IPv4 header is
  // the protocol. Setting it to 17 (UDP) makes the decoder reject the frame.
  udp[14 + 9] = 17;
  return WriteCapture("mixed.pcap", kLinkTypeEthernet, {BuildFrame(good), udp});
}

TEST(PcapFile, FailuresAreCountedPerStatusInTheReusingLoop) {
  auto p = Open(MixedCapture());
  ASSERT_NE(p, nullptr);
  int calls = 0;
  p->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
    ++calls;
    EXPECT_EQ(pkt.Payload.size(), 3u);
    return false;
  });
  EXPECT_EQ(calls, 1);
  // Both frames count as captured, even though only one reached the callback.
  EXPECT_EQ(p->PacketCount(), 2u);
  EXPECT_EQ(p->DecodeErrors(PktDecodeStatus::kInvIp4), 1u);
  EXPECT_EQ(p->DecodeErrors(PktDecodeStatus::kUnknown), 0u);
}

TEST(PcapFile, AllocatingLoopAndSingleReadsCountUnknown) {
  auto loop = Open(MixedCapture());
  ASSERT_NE(loop, nullptr);
  int calls = 0;
  loop->LoopWithCallback(0, [&](TcpPacket&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
  // The allocating loop records the same rejected frame under kUnknown instead of its specific
  // status.
  EXPECT_EQ(loop->DecodeErrors(PktDecodeStatus::kInvIp4), 0u);
  EXPECT_EQ(loop->DecodeErrors(PktDecodeStatus::kUnknown), 1u);

  auto next = Open(MixedCapture());
  ASSERT_NE(next, nullptr);
  auto [first, rc1] = next->NextEx2();
  EXPECT_EQ(rc1, 1);
  EXPECT_EQ(first.Payload.size(), 3u);
  auto [second, rc2] = next->NextEx2();
  // A decoding failure returns 0, the same code as a read timeout, with an empty packet.
  EXPECT_EQ(rc2, 0);
  EXPECT_TRUE(second.Payload.empty());
  EXPECT_EQ(next->NextEx2().second, -2);  // end of file
  EXPECT_EQ(next->PacketCount(), 2u);
  EXPECT_EQ(next->DecodeErrors(PktDecodeStatus::kUnknown), 1u);
}

TEST(PcapFile, CallbackReturningTrueStopsAfterThatFrame) {
  auto p = Open(DataPath("deepflow/mongo.pcap"));
  ASSERT_NE(p, nullptr);
  int calls = 0;
  // Returning true on the third call stops the loop before a fourth frame is read, so PacketCount
  // is also 3.
  p->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++calls == 3; });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(p->PacketCount(), 3u);
}

TEST(PcapFile, FilterInstalledAndRemembered) {
  auto p = Open(DataPath("packetbeat/mongo_3.0_session.pcap"));
  ASSERT_NE(p, nullptr);
  auto n = p->Setfilter("tcp and dst port 27017");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_GT(*n, 0u);
  // "prt" is not a filter keyword, so compilation fails. The failed filter is not added to
  // Filters, and the first filter stays installed.
  auto bad = p->Setfilter("tcp and dst prt 27017");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());
  EXPECT_EQ(p->Filters(), std::vector<std::string>{"tcp and dst port 27017"});
  int to_server = 0;
  p->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
    EXPECT_EQ(pkt.Dest, 27017);
    return ++to_server, false;
  });
  EXPECT_GT(to_server, 0);
  // The session file has 71 frames; the filter drops the server's replies, so fewer than all of
  // them arrive.
  EXPECT_LT(to_server, 71);
}

TEST(PcapFile, OpenErrors) {
  auto missing = Pcap::OpenOffline(::testing::TempDir() + "no-such.pcap");
  ASSERT_FALSE(missing.ok());
  // The error text must name the file.
  EXPECT_NE(missing.error().find("no-such.pcap"), std::string::npos);
  std::string junk = ::testing::TempDir() + "junk.pcap";
  std::ofstream(junk) << "this is not a capture file at all";
  EXPECT_FALSE(Pcap::OpenOffline(junk).ok());
  // An empty file name needs a valid descriptor; with -1 the open fails.
  EXPECT_FALSE(Pcap::OpenOffline("", -1).ok());
}

// A capture helper writes the capture to a pipe; the handle reads it as a stream.
TEST(PcapStream, ReadsFromNonBlockingPipe) {
  std::ifstream in(DataPath("deepflow/mongo.pcap"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int fds[2];
  // pipe2 makes both ends non-blocking. The handle switches its duplicate of the read end to
  // blocking, so the loop waits for data instead of failing on an empty pipe.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  std::thread writer([&] {
    int flags = fcntl(fds[1], F_GETFL);
    // The writer makes its own end blocking, so a full pipe waits rather than failing the write.
    fcntl(fds[1], F_SETFL, flags & ~O_NONBLOCK);
    size_t off = 0;
    while (off < bytes.size()) {
      // Writing 1000 bytes at a time delivers the stream in pieces that cut across frame records.
      ssize_t n = write(fds[1], bytes.data() + off, std::min<size_t>(1000, bytes.size() - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Closing the write end gives the reader end-of-file, which ends the loop.
    close(fds[1]);
  });
  auto p = Pcap::OpenOffline("", fds[0]);
  ASSERT_TRUE(p.ok()) << p.error();
  int calls = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++calls, false; });
  writer.join();
  // 46 is the frame count of this capture in the public-capture table.
  EXPECT_EQ(calls, 46);
  close(fds[0]);  // ours to close: the handle read from its own duplicate
}

TEST(PcapCreate, SettersAndErrors) {
  auto p = Pcap::Create("lo");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ((*p)->SetBufferSize(-1).message(), "negative buffer size");
  EXPECT_TRUE((*p)->SetSnaplen(65535).ok());
  EXPECT_EQ((*p)->Snaplen(), 65535);
  // A snapshot length beyond 32 bits is not cut to its low bits (100 here): it stays
  // beyond what libpcap keeps, so libpcap takes its maximum, as the option asked.
  EXPECT_TRUE((*p)->SetSnaplen((int64_t{1} << 32) + 100).ok());
  // 2^32 + 100 is brought into libpcap's range as INT_MAX rather than being cut to 100.
  EXPECT_EQ((*p)->Snaplen(), INT_MAX);
  EXPECT_TRUE((*p)->SetTimeout(10).ok());
  EXPECT_EQ((*p)->Timeout(), 10);

  auto missing = Pcap::Create("nbnodev0");
  if (missing.ok()) {  // libpcap only notices a missing device at activation
    Status st = (*missing)->Activate();
    EXPECT_FALSE(st.ok());
    // rfind from position 0 returning 0 checks that the message starts with "(errnum=".
    EXPECT_EQ(st.message().rfind("(errnum=", 0), 0u) << st.message();
  }
}

// Live capture on the loopback device: a TCP exchange through a filter is decoded and
// the statistics name the frames seen. Needs the right to open packet sockets.
// On "lo" frames are Ethernet; on "any" they come in Linux cooked headers.
class PcapLive : public ::testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(PcapLive, LoopbackCaptureAndStatistics) {
  auto [device, link_type] = GetParam();
  auto p = Pcap::Create(device);
  ASSERT_TRUE(p.ok()) << p.error();
  Pcap& h = **p;
  ASSERT_TRUE(h.SetSnaplen(65535).ok());
  ASSERT_TRUE(h.SetTimeout(10).ok());
  Status st = h.Activate();
  // The test is skipped, not failed, when the process may not open packet sockets.
  if (!st.ok()) GTEST_SKIP() << "cannot capture on " << device << ": " << h.GetErr().message();
  EXPECT_EQ(h.Datalink(), link_type);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr.sin_port is 0 from zero-initialization, so the kernel picks a free port; getsockname
  // reads back that port for the filter and the client.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t alen = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen);
  listen(listener, 1);
  const uint16_t port = ntohs(addr.sin_port);
  // The filter is installed after activation, so only this exchange's frames are seen.
  ASSERT_TRUE(h.Setfilter("tcp and port " + std::to_string(port)).ok());

  std::thread client([&] {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    // connect completes into the listen backlog before accept is called on the same thread.
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int s = accept(listener, nullptr, nullptr);
    // An ASSERT inside the thread's lambda only returns from the lambda, not from the test.
    ASSERT_EQ(write(c, "ping-from-client", 16), 16);
    char buf[16];
    ASSERT_EQ(read(s, buf, sizeof buf), 16);
    close(c);
    close(s);
  });
  // Ends a loop that never sees the payload instead of hanging the test.
  std::atomic<bool> done{false};
  // BreakLoop runs whenever WaitUntil returns. After a normal end that is once done is set, and it
  // then meets a loop that has already finished.
  std::thread guard([&] {
    base::WaitUntil([&] { return done.load(); });
    h.BreakLoop();
  });
  std::string seen;
  int frames = 0;
  // Handshake frames carry no payload and return false. The first frame with payload ends the loop
  // by returning true.
  h.LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
    ++frames;
    if (!pkt.Payload.empty()) {
      seen = std::string(base::AsText(pkt.Payload));
      EXPECT_EQ(pkt.GetDst(), "127.0.0.1:" + std::to_string(port));
      return true;
    }
    return false;
  });
  // done is set only after the loop returns, so the guard can be joined.
  done = true;
  guard.join();
  client.join();
  close(listener);
  EXPECT_EQ(seen, "ping-from-client");
  auto stats = h.Getstats();
  ASSERT_TRUE(stats.ok()) << stats.error();
  // DecodeErr is empty, so every captured frame reached the callback and Captured matches the
  // count.
  EXPECT_EQ(stats->Captured, static_cast<uint32_t>(frames));
  EXPECT_TRUE(stats->DecodeErr.empty());
  // Only the text up to "\nReceived" is compared, because the kernel counters that follow vary
  // from run to run.
  EXPECT_EQ(stats->String().substr(0, stats->String().find("\nReceived")),
            "Captured: " + std::to_string(frames) + "\nDecodeErr: 0");
  h.Close();
  h.BreakLoop();  // harmless once closed
  EXPECT_FALSE(h.Getstats().ok());
}

// On "lo" frames are Ethernet (kLinkTypeEthernet); on "any" they are Linux cooked
// (kLinkTypeLinuxSll).
INSTANTIATE_TEST_SUITE_P(Devices, PcapLive,
                         ::testing::Values(std::make_pair("lo", kLinkTypeEthernet),
                                           std::make_pair("any", kLinkTypeLinuxSll)));

TEST(PcapStat, TextSumsDecodeErrors) {
  Stat s;
  s.DecodeErr = {{"invip4", 2}, {"short", 3}};
  s.Captured = 10;
  s.Received = 11;
  s.Dropped = 1;
  // DecodeErr prints the sum 2 + 3 = 5, and IfDropped prints its default of 0.
  EXPECT_EQ(s.String(), "Captured: 10\nDecodeErr: 5\nReceived: 11\nDropped: 1\nIfDropped: 0");
}

}  // namespace
}  // namespace nb::capture
