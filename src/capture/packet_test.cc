/*
 * Tests NewPacketAllocless and the endpoint text of TcpPacket against frames that BuildFrame
 * assembles from a FrameSpec. Each frame is decoded through the local Decode helper, which copies
 * exactly the captured prefix into its own heap buffer, so any read outside the captured bytes
 * fails under a sanitizer. It then re-points the payload view at the caller's vector so the view
 * outlives that buffer. The cases cover the three accepted link types with VLAN and unnamed tags,
 * IP and TCP options, padding, and rejection under each status. They also cover length mismatches,
 * a cut at every byte, timestamp carry and borrow, status names and address printing.
 */
#include "capture/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/test_frames.h"

namespace nb::capture {
namespace {

using testing::BuildFrame;
using testing::FrameSpec;
using testing::HeaderFor;

// The bytes of `s` as they stand, with no terminator added.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Decodes from an exactly sized heap copy, so a read past the captured bytes is a
// sanitizer error rather than a silent read of the vector's spare capacity.
PktDecodeStatus Decode(const std::vector<uint8_t>& frame, int link, TcpPacket& out, size_t caplen,
                       size_t len) {
  // A cut at zero still gets a one-byte buffer, but only `caplen` bytes are copied, so the decoder
  // sees exactly the prefix the header announces.
  auto copy = std::make_unique<uint8_t[]>(caplen == 0 ? 1 : caplen);
  std::memcpy(copy.get(), frame.data(), caplen);
  PktDecodeStatus st = NewPacketAllocless(HeaderFor(caplen, len), copy.get(), link, out);
  if (st == PktDecodeStatus::kOk && !out.Payload.empty()) {
    // Keep the payload checkable after the copy is freed.
    EXPECT_GE(out.Payload.data(), copy.get());
    EXPECT_LE(out.Payload.data() + out.Payload.size(), copy.get() + caplen);
    // The vector holds the same bytes at the same offsets as the copy, so the payload's offset in
    // the copy gives the matching view into `frame`, valid as long as the vector lives.
    out.Payload =
        base::ByteView(frame.data() + (out.Payload.data() - copy.get()), out.Payload.size());
  }
  return st;
}

// The whole frame is captured, so caplen equals the wire length and neither "short" nor "long" can
// apply.
PktDecodeStatus Decode(const std::vector<uint8_t>& frame, int link, TcpPacket& out) {
  return Decode(frame, link, out, frame.size(), frame.size());
}

TEST(PacketDecode, LinkLayersTagsAndOptions) {
  const std::vector<uint8_t> payload = Bytes("hello, server");
  struct Case {
    const char* name;
    FrameSpec spec;
    int header_len;
  };
  // Every case carries the same payload; IPv6 cases get 2001:db8::1 and ::1 as source and
  // destination, and IPv4 cases keep the addresses FrameSpec already has.
  auto spec = [&](int link, int vlans, bool v6, int ip_opts, int tcp_opts) {
    FrameSpec s;
    s.link_type = link;
    s.vlan_tags = vlans;
    s.ipv6 = v6;
    s.ip_option_bytes = ip_opts;
    s.tcp_option_bytes = tcp_opts;
    s.payload = payload;
    if (v6) {
      s.src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      s.dst = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    }
    return s;
  };
  // The expected HeaderLen is the IP header plus the TCP header: 20+20 = 40 with no options, 24+32
  // = 56 with 4 IP and 12 TCP option bytes, 40+32 = 72 for IPv6 with 12 TCP option bytes.
  const Case cases[] = {
      {"ethernet ipv4", spec(kLinkTypeEthernet, 0, false, 0, 0), 40},
      {"ethernet two vlan tags", spec(kLinkTypeEthernet, 2, false, 0, 0), 40},
      {"ethernet ipv4 options", spec(kLinkTypeEthernet, 0, false, 4, 12), 56},
      {"ethernet ipv6", spec(kLinkTypeEthernet, 1, true, 0, 12), 72},
      {"cooked ipv4", spec(kLinkTypeLinuxSll, 0, false, 0, 0), 40},
      {"cooked vlan ipv6", spec(kLinkTypeLinuxSll, 3, true, 0, 0), 60},
      {"loopback ipv4", spec(kLinkTypeNull, 0, false, 8, 0), 48},
      {"loopback ipv6", spec(kLinkTypeNull, 0, true, 0, 0), 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> frame = BuildFrame(c.spec);
    TcpPacket p;
    ASSERT_EQ(Decode(frame, c.spec.link_type, p), PktDecodeStatus::kOk);
    // VLAN tags and the link header never count, so one and two tags give the same 40 as a bare
    // Ethernet frame.
    EXPECT_EQ(p.HeaderLen, c.header_len);
    EXPECT_EQ(std::string(base::AsText(p.Payload)), "hello, server");
    EXPECT_EQ(p.IsIPv4, !c.spec.ipv6);
    // Ports, sequence numbers and flags are not set in `spec`, so these are FrameSpec's own values
    // carried through unchanged.
    EXPECT_EQ(p.Source, 40000);
    EXPECT_EQ(p.Dest, 27017);
    EXPECT_EQ(p.Seq, 0x01020304u);
    EXPECT_EQ(p.AckSeq, 0xA0B0C0D0u);
    EXPECT_EQ(p.Flags, kTcpAck | kTcpPsh);
    if (c.spec.ipv6) {
      EXPECT_EQ(p.GetSrc(), "[2001:db8::1]:40000");
      EXPECT_EQ(p.GetDst(), "[::1]:27017");
    } else {
      EXPECT_EQ(p.GetSrc(), "10.0.0.1:40000");
      EXPECT_EQ(p.GetDst(), "10.0.0.5:27017");
      // An IPv4 address fills word 0 only; words 1 to 3 of both addresses must stay zero.
      EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
    }
  }
}

TEST(PacketDecode, AddressWordsKeepWireOrder) {
  FrameSpec s;
  s.src = {192, 168, 1, 2};
  std::vector<uint8_t> frame = BuildFrame(s);
  TcpPacket p;
  ASSERT_EQ(Decode(frame, kLinkTypeEthernet, p), PktDecodeStatus::kOk);
  EXPECT_EQ(p.SrcAddr0, 0x0201A8C0u);  // byte 0 (192) in the least significant position
}

TEST(PacketDecode, PaddingAndEmptySegments) {
  // A minimum-size Ethernet frame: a bare ACK carries 6 bytes of padding that are not
  // payload because the IP total length ends before them.
  FrameSpec ack;
  // With no payload the frame is 14+20+20 = 54 bytes; the 6 trailing bytes bring it to 60, and the
  // IP total length of 40 ends before them, so the 46 bytes after the link header yield an empty
  // payload.
  ack.flags = kTcpAck;
  ack.trailing_bytes = 6;
  TcpPacket p;
  ASSERT_EQ(Decode(BuildFrame(ack), kLinkTypeEthernet, p), PktDecodeStatus::kOk);
  EXPECT_EQ(p.Payload.size(), 0u);

  FrameSpec syn;
  syn.flags = kTcpSyn;
  // 20 option bytes make a 40-byte TCP header, so HeaderLen is 20+40 = 60.
  syn.tcp_option_bytes = 20;
  ASSERT_EQ(Decode(BuildFrame(syn), kLinkTypeEthernet, p), PktDecodeStatus::kOk);
  EXPECT_EQ(p.Flags, kTcpSyn);
  EXPECT_TRUE(p.Payload.empty());
  EXPECT_EQ(p.HeaderLen, 60);

  FrameSpec all;
  // All nine flag bits set; the decoder masks the 16-bit word at offset 12 with 0x1FF, so the data
  // offset nibble cannot leak in.
  all.flags = 0x1FF;
  ASSERT_EQ(Decode(BuildFrame(all), kLinkTypeEthernet, p), PktDecodeStatus::kOk);
  EXPECT_EQ(p.Flags, 0x1FF);  // NS included, the data offset nibble excluded
}

TEST(PacketDecode, CallerFieldsAreLeftAlone) {
  TcpPacket p;
  p.IsRequest = true;
  p.Saved = true;
  // The record enters with both caller-owned flags set and must leave with them unchanged.
  ASSERT_EQ(Decode(BuildFrame(FrameSpec{}), kLinkTypeEthernet, p), PktDecodeStatus::kOk);
  EXPECT_TRUE(p.IsRequest);
  EXPECT_TRUE(p.Saved);
}

TEST(PacketDecode, RejectedFrames) {
  // Builds the default Ethernet IPv4 frame with a 3-byte payload, then applies one byte edit to
  // it.
  auto with = [](auto edit) {
    FrameSpec s;
    s.payload = Bytes("abc");
    std::vector<uint8_t> f = BuildFrame(s);
    edit(f);
    return f;
  };
  // With no VLAN tag the IP header starts after the 14-byte Ethernet header, and with no IP
  // options the TCP header starts 20 bytes later.
  const int ip = 14;
  const int tcp = 34;
  FrameSpec v6;
  v6.ipv6 = true;
  FrameSpec hop = v6;
  // Next header 0 is not TCP, so the IPv6 header itself is refused.
  hop.ipv6_next_header = 0;
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    int link;
    PktDecodeStatus want;
  };
  // Traces for the edited IPv4 frames: type 0x0806 is neither IP, zero nor a VLAN type, so "eth";
  // IHL 4 gives 16 bytes, below 20; protocol 17 is not 6; a total of 39 is below the 20+20
  // headers, so "inv4"; a total of 44 exceeds the 43 bytes captured after the link header, also
  // "inv4".
  const Case cases[] = {
      {"arp", with([](auto& f) { f[12] = 0x08, f[13] = 0x06; }), kLinkTypeEthernet,
       PktDecodeStatus::kEth},
      {"dlt raw", BuildFrame(FrameSpec{}), 101, PktDecodeStatus::kUnkDlt},
      {"ip version 5", with([&](auto& f) { f[ip] = 0x55; }), kLinkTypeEthernet,
       PktDecodeStatus::kInvIp4},
      {"udp", with([&](auto& f) { f[ip + 9] = 17; }), kLinkTypeEthernet, PktDecodeStatus::kInvIp4},
      {"ihl 16", with([&](auto& f) { f[ip] = 0x44; }), kLinkTypeEthernet, PktDecodeStatus::kInvIp4},
      {"tcp offset 16", with([&](auto& f) { f[tcp + 12] = 0x40; }), kLinkTypeEthernet,
       PktDecodeStatus::kInvTcp4},
      {"total below headers", with([&](auto& f) { f[ip + 2] = 0, f[ip + 3] = 39; }),
       kLinkTypeEthernet, PktDecodeStatus::kInv4},
      {"total past capture", with([&](auto& f) { f[ip + 2] = 0, f[ip + 3] = 44; }),
       kLinkTypeEthernet, PktDecodeStatus::kInv4},
      {"ipv6 hop-by-hop", BuildFrame(hop), kLinkTypeEthernet, PktDecodeStatus::kInvIp6},
      {"ipv6 tcp offset 12",
       [&] {
         auto f = BuildFrame(v6);
         // Data offset 3 gives a 12-byte TCP header, below the 20-byte minimum.
         f[14 + 40 + 12] = 0x30;
         return f;
       }(),
       kLinkTypeEthernet, PktDecodeStatus::kInvTcp6},
      {"ipv6 plen below tcp",
       [&] {
         auto f = BuildFrame(v6);
         // The low byte of the payload length set to 19, below the 20 bytes any TCP header needs.
         f[14 + 5] = 19;
         return f;
       }(),
       kLinkTypeEthernet, PktDecodeStatus::kInv6},
      {"ipv6 plen past capture",
       [&] {
         auto f = BuildFrame(v6);
         // A payload length of 21 runs past the bytes captured after the IPv6 header, so the
         // length field is at fault.
         f[14 + 5] = 21;
         return f;
       }(),
       kLinkTypeEthernet, PktDecodeStatus::kInv6},
      {"ipv6 in an ipv4 ethertype",
       [&] {
         auto f = BuildFrame(v6);
         // An IPv4 type in front of an IPv6 header sends it to the IPv4 decoder, which refuses
         // version 6.
         f[12] = 0x08, f[13] = 0x00;
         return f;
       }(),
       kLinkTypeEthernet, PktDecodeStatus::kInvIp4},
      {"bsd family 7",
       [] {
         FrameSpec s;
         s.link_type = kLinkTypeNull;
         auto f = BuildFrame(s);
         // Family 7 with zero upper bytes reads as 7 or as 0x07000000 depending on host byte
         // order, and neither is 2, 24, 28 or 30.
         f[0] = 7, f[1] = f[2] = f[3] = 0;
         return f;
       }(),
       kLinkTypeNull, PktDecodeStatus::kBsd},
      {"cooked arp",
       [] {
         FrameSpec s;
         s.link_type = kLinkTypeLinuxSll;
         auto f = BuildFrame(s);
         // Type 0x0806 is neither IP nor VLAN, and bytes 18-19 are set to 0x0001 so the
         // unnamed-tag path cannot take the frame either.
         f[14] = 0x08, f[15] = 0x06;
         f[18] = 0, f[19] = 1;
         return f;
       }(),
       kLinkTypeLinuxSll, PktDecodeStatus::kSll},
  };
  // A fresh record per case, so no field set by one decode carries into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPacket p;
    EXPECT_EQ(Decode(c.frame, c.link, p), c.want);
  }
}

TEST(PacketDecode, CookedUnknownTypeBeforeIpIsSkipped) {
  // An unnamed 4-byte tag in front of IPv4 in a cooked header.
  FrameSpec s;
  s.link_type = kLinkTypeLinuxSll;
  s.vlan_tags = 1;
  std::vector<uint8_t> f = BuildFrame(s);
  // The tag's type becomes 0x1234: not IP and not VLAN, but bytes 18-19 hold the IPv4 type, so the
  // decoder steps 4 bytes and finds IPv4 at offset 20.
  f[14] = 0x12, f[15] = 0x34;
  TcpPacket p;
  EXPECT_EQ(Decode(f, kLinkTypeLinuxSll, p), PktDecodeStatus::kOk);
}

TEST(PacketDecode, CapturedAndWireLengths) {
  FrameSpec big;
  big.payload.assign(1460, 'x');
  std::vector<uint8_t> f = BuildFrame(big);
  // 14 Ethernet + 20 IP + 20 TCP + 1460 payload = 1514.
  ASSERT_EQ(f.size(), 1514u);
  TcpPacket p;
  // Cut by a 96-byte snapshot length: rejected, never partially decoded.
  EXPECT_EQ(Decode(f, kLinkTypeEthernet, p, 96, 1514), PktDecodeStatus::kShort);
  // More captured bytes than the wire length is "long"; only a cooked capture gets an exception.
  EXPECT_EQ(Decode(f, kLinkTypeEthernet, p, 1514, 1000), PktDecodeStatus::kLong);

  FrameSpec cooked = big;
  cooked.link_type = kLinkTypeLinuxSll;
  std::vector<uint8_t> c = BuildFrame(cooked);
  // Some cooked captures give the wire length without the 16-byte header.
  EXPECT_EQ(Decode(c, kLinkTypeLinuxSll, p, c.size(), c.size() - 16), PktDecodeStatus::kOk);
  EXPECT_EQ(p.Payload.size(), 1460u);
  // Only exactly 16 extra bytes are tolerated, and only for a cooked capture: 15 extra, or 16 on
  // Ethernet, is "long".
  EXPECT_EQ(Decode(c, kLinkTypeLinuxSll, p, c.size(), c.size() - 15), PktDecodeStatus::kLong);
  EXPECT_EQ(Decode(f, kLinkTypeEthernet, p, f.size(), f.size() - 16), PktDecodeStatus::kLong);
}

// Every prefix of a valid frame is rejected under the status of the layer it cuts into,
// and no read leaves the captured bytes.
TEST(PacketDecode, TruncatedAtEveryLayer) {
  struct Case {
    const char* name;
    int link;
    int vlans;
    bool ipv6;
    PktDecodeStatus link_status, ip_status, tcp_status, len_status;
  };
  // IPv4 cases carry 8 IP option bytes and every case 12 TCP option bytes, so each header is
  // longer than its minimum and cuts inside the options are tested too.
  const Case cases[] = {
      {"ethernet v4", kLinkTypeEthernet, 2, false, PktDecodeStatus::kEth, PktDecodeStatus::kInvIp4,
       PktDecodeStatus::kInvTcp4, PktDecodeStatus::kInv4},
      {"ethernet v6", kLinkTypeEthernet, 1, true, PktDecodeStatus::kEth, PktDecodeStatus::kInvIp6,
       PktDecodeStatus::kInvTcp6, PktDecodeStatus::kInv6},
      {"cooked v4", kLinkTypeLinuxSll, 1, false, PktDecodeStatus::kSll, PktDecodeStatus::kInvIp4,
       PktDecodeStatus::kInvTcp4, PktDecodeStatus::kInv4},
      {"cooked v6", kLinkTypeLinuxSll, 0, true, PktDecodeStatus::kSll, PktDecodeStatus::kInvIp6,
       PktDecodeStatus::kInvTcp6, PktDecodeStatus::kInv6},
      {"loopback v4", kLinkTypeNull, 0, false, PktDecodeStatus::kBsd, PktDecodeStatus::kInvIp4,
       PktDecodeStatus::kInvTcp4, PktDecodeStatus::kInv4},
      {"loopback v6", kLinkTypeNull, 0, true, PktDecodeStatus::kBsd, PktDecodeStatus::kInvIp6,
       PktDecodeStatus::kInvTcp6, PktDecodeStatus::kInv6},
  };
  for (const Case& c : cases) {
    FrameSpec s;
    s.link_type = c.link;
    s.vlan_tags = c.vlans;
    s.ipv6 = c.ipv6;
    s.ip_option_bytes = c.ipv6 ? 0 : 8;
    s.tcp_option_bytes = 12;
    s.payload = Bytes("payload");
    std::vector<uint8_t> f = BuildFrame(s);
    const size_t link_end = testing::LinkHeaderLen(s);
    const size_t ip_end = link_end + testing::IpHeaderLen(s);
    const size_t tcp_end = ip_end + testing::TcpHeaderLen(s);
    // Example for Ethernet IPv4 with two tags: link_end 22, ip_end 50, tcp_end 82; a cut at 60
    // leaves 38 bytes after the tags, enough for the 28-byte IP header but not the 32-byte TCP
    // one, so "invtcp4"; from 82 on, the IP total length of 67 exceeds what is captured.
    for (size_t n = 0; n < f.size(); ++n) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(n));
      PktDecodeStatus want = n < link_end  ? c.link_status
                             : n < ip_end  ? c.ip_status
                             : n < tcp_end ? c.tcp_status
                                           : c.len_status;
      TcpPacket p;
      EXPECT_EQ(Decode(f, c.link, p, n, n), want);
    }
    TcpPacket p;
    // The uncut frame must decode, so every failure above comes from the cut alone.
    EXPECT_EQ(Decode(f, c.link, p), PktDecodeStatus::kOk) << c.name;
  }
}

TEST(PacketDecode, TimestampCarriesMicroseconds) {
  struct Case {
    long sec, usec;
    int64_t want_ns;
  };
  const Case cases[] = {
      {1700000000, 250000, 1700000000'250000000},
      {10, 2'500'000, 12'500'000'000},  // whole seconds carried out of the microseconds
      {10, -1, 9'999'999'000},          // a negative field borrows a second
      {0, -2'000'001, -2'000'001'000},
  };
  // NewPacketAllocless is called directly because the pcap header's time fields are edited before
  // each decode.
  std::vector<uint8_t> f = BuildFrame(FrameSpec{});
  for (const Case& c : cases) {
    pcap_pkthdr h = HeaderFor(f.size(), f.size());
    h.ts.tv_sec = c.sec;
    h.ts.tv_usec = c.usec;
    TcpPacket p;
    ASSERT_EQ(NewPacketAllocless(h, f.data(), kLinkTypeEthernet, p), PktDecodeStatus::kOk);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(p.Timestamp.time_since_epoch())
                  .count(),
              c.want_ns)
        << c.sec << " " << c.usec;
  }
}

TEST(PacketDecode, StatusNames) {
  const char* names[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                         "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  // Every value from 0 to 13 maps to its own name, in enum order.
  for (int i = 0; i < kPktDecodeStatusCount; ++i) {
    EXPECT_EQ(String(static_cast<PktDecodeStatus>(i)), names[i]);
  }
  // 14 is the first value past the table and still gets a name.
  EXPECT_EQ(String(static_cast<PktDecodeStatus>(14)), "unknown");
  EXPECT_EQ(String(static_cast<PktDecodeStatus>(200)), "unknown");
}

TEST(PacketDecode, EndpointTexts) {
  struct Case {
    bool ipv6;
    std::array<uint8_t, 16> addr;
    uint16_t port;
    const char* want;
  };
  // IPv4 cases use only the first four bytes; the IPv4-mapped address prints as a dotted quad but
  // keeps its brackets, and the link-local one is shown compressed.
  const Case cases[] = {
      {false, {10, 0, 0, 5}, 27017, "10.0.0.5:27017"},
      {false, {255, 255, 255, 255}, 65535, "255.255.255.255:65535"},
      {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 27017, "[::1]:27017"},
      {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, 80, "[10.1.2.3]:80"},
      {true,
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x42, 0xac, 0xff, 0xfe, 0x11, 0, 2},
       1,
       "[fe80::242:acff:fe11:2]:1"},
  };
  for (const Case& c : cases) {
    FrameSpec s;
    s.ipv6 = c.ipv6;
    // Both ends get the same address and port, so GetSrc and GetDst must give the same text.
    s.src = c.addr;
    s.dst = c.addr;
    s.sport = c.port;
    s.dport = c.port;
    TcpPacket p;
    ASSERT_EQ(Decode(BuildFrame(s), kLinkTypeEthernet, p), PktDecodeStatus::kOk);
    EXPECT_EQ(p.GetSrc(), c.want);
    EXPECT_EQ(p.GetDst(), c.want);
  }
}

}  // namespace
}  // namespace nb::capture
