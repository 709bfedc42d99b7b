// Builds captured frames field by field for the capture tests, the fuzz seed corpus
// and the benchmark: a link header (Ethernet, Linux cooked or BSD loopback) with any
// number of VLAN tags, an IPv4 or IPv6 header, a TCP header and a payload.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "capture/packet.h"

namespace nb::capture::testing {

struct FrameSpec {
  int link_type = kLinkTypeEthernet;
  int vlan_tags = 0;
  bool ipv6 = false;
  int ip_option_bytes = 0;   // IPv4 options, a multiple of 4
  int tcp_option_bytes = 0;  // a multiple of 4
  uint8_t ipv6_next_header = 6;
  std::array<uint8_t, 16> src{10, 0, 0, 1};
  std::array<uint8_t, 16> dst{10, 0, 0, 5};
  uint16_t sport = 40000;
  uint16_t dport = 27017;
  uint32_t seq = 0x01020304;
  uint32_t ack = 0xA0B0C0D0;
  uint16_t flags = kTcpAck | kTcpPsh;
  std::vector<uint8_t> payload;
  int trailing_bytes = 0;  // link-layer padding after the IP packet
};

// Sizes of the headers a spec produces, for tests that cut frames at layer boundaries.
inline int LinkHeaderLen(const FrameSpec& s) {
  int base = s.link_type == kLinkTypeEthernet ? 14 : s.link_type == kLinkTypeLinuxSll ? 16 : 4;
  return base + (s.link_type == kLinkTypeNull ? 0 : 4 * s.vlan_tags);
}
inline int IpHeaderLen(const FrameSpec& s) { return s.ipv6 ? 40 : 20 + s.ip_option_bytes; }
inline int TcpHeaderLen(const FrameSpec& s) { return 20 + s.tcp_option_bytes; }

inline void PutBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void PutBE32(std::vector<uint8_t>& out, uint32_t v) {
  PutBE16(out, static_cast<uint16_t>(v >> 16));
  PutBE16(out, static_cast<uint16_t>(v));
}

inline void PutBytes(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(p[i]);
}

inline std::vector<uint8_t> BuildFrame(const FrameSpec& s) {
  std::vector<uint8_t> f;
  f.reserve(128 + s.payload.size() + static_cast<size_t>(s.trailing_bytes));
  const uint16_t ether_type = s.ipv6 ? 0x86DD : 0x0800;
  if (s.link_type == kLinkTypeEthernet) {
    for (int i = 0; i < 12; ++i) f.push_back(static_cast<uint8_t>(0x10 + i));  // MACs
    for (int i = 0; i < s.vlan_tags; ++i) {
      PutBE16(f, i == 0 ? 0x88A8 : 0x8100);
      PutBE16(f, static_cast<uint16_t>(100 + i));  // the tag control info that follows
    }
    PutBE16(f, ether_type);
  } else if (s.link_type == kLinkTypeLinuxSll) {
    PutBE16(f, 0);  // packet type: to us
    PutBE16(f, 1);  // ARPHRD_ETHER
    PutBE16(f, 6);  // address length
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(0x20 + i));
    for (int i = 0; i < s.vlan_tags; ++i) {
      PutBE16(f, 0x8100);
      PutBE16(f, static_cast<uint16_t>(100 + i));
    }
    PutBE16(f, ether_type);
  } else {
    uint32_t family = s.ipv6 ? 30 : 2;
    uint8_t b[4];
    std::memcpy(b, &family, 4);  // host order, as the capturing system wrote it
    PutBytes(f, b, 4);
  }

  const int tcp_len = TcpHeaderLen(s) + static_cast<int>(s.payload.size());
  if (!s.ipv6) {
    int ihl = IpHeaderLen(s);
    f.push_back(static_cast<uint8_t>(0x40 | (ihl / 4)));
    f.push_back(0);
    PutBE16(f, static_cast<uint16_t>(ihl + tcp_len));
    PutBE32(f, 0x12344000);  // id, don't fragment
    f.push_back(64);
    f.push_back(6);
    PutBE16(f, 0);  // checksum: not examined
    PutBytes(f, s.src.data(), 4);
    PutBytes(f, s.dst.data(), 4);
    for (int i = 0; i < s.ip_option_bytes; ++i) f.push_back(1);  // NOP options
  } else {
    PutBE32(f, 0x60000000);
    int plen = tcp_len + (s.ipv6_next_header == 6 ? 0 : 8);
    PutBE16(f, static_cast<uint16_t>(plen));
    f.push_back(s.ipv6_next_header);
    f.push_back(64);
    PutBytes(f, s.src.data(), 16);
    PutBytes(f, s.dst.data(), 16);
    if (s.ipv6_next_header != 6) {  // one 8-byte extension header leading to TCP
      f.push_back(6);
      f.push_back(0);
      for (int i = 0; i < 6; ++i) f.push_back(i < 2 ? 1 : 0);
    }
  }
  PutBE16(f, s.sport);
  PutBE16(f, s.dport);
  PutBE32(f, s.seq);
  PutBE32(f, s.ack);
  PutBE16(f, static_cast<uint16_t>((TcpHeaderLen(s) / 4) << 12 | s.flags));
  PutBE16(f, 65535);  // window
  PutBE32(f, 0);      // checksum, urgent pointer
  for (int i = 0; i < s.tcp_option_bytes; ++i) f.push_back(1);
  PutBytes(f, s.payload.data(), s.payload.size());
  f.insert(f.end(), static_cast<size_t>(s.trailing_bytes), 0);
  return f;
}

inline pcap_pkthdr HeaderFor(size_t caplen, size_t len) {
  pcap_pkthdr h{};
  h.ts.tv_sec = 1700000000;
  h.ts.tv_usec = 250000;
  h.caplen = static_cast<bpf_u_int32>(caplen);
  h.len = static_cast<bpf_u_int32>(len);
  return h;
}

}  // namespace nb::capture::testing
