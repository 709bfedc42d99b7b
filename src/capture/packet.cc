#include "capture/packet.h"

#include <cstring>
#include <string>

#include "net/endpoint.h"

namespace nb::capture {

namespace {

using base::LoadBE16;
using base::LoadBE32;

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint16_t kEtherZero = 0x0000;  // seen from some drivers in front of IPv4

bool IsVlanType(uint16_t type) { return type == 0x8100 || type == 0x9100 || type == 0x88A8; }

// Ports, sequence numbers and flags sit at the same offsets for both IP versions.
// The caller has checked that 20 bytes of TCP header are captured at `tcp`.
void DecodeTcpFixed(const uint8_t* tcp, TcpPacket& out) {
  out.Source = LoadBE16(tcp);
  out.Dest = LoadBE16(tcp + 2);
  out.Seq = LoadBE32(tcp + 4);
  out.AckSeq = LoadBE32(tcp + 8);
  out.Flags = LoadBE16(tcp + 12) & 0x1FF;
}

uint32_t Word(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);  // wire order kept: byte 0 lands in the least significant byte
  return w;
}

// A truncated header or a length field pointing past the captured bytes is counted
// under the status of the layer whose header or length is at fault, the same status a
// header with an impossible value in that field gets.
PktDecodeStatus DecodeIPv4(const uint8_t* ip, size_t avail, TcpPacket& out) {
  if (avail < 20) return PktDecodeStatus::kInvIp4;
  if ((ip[0] >> 4) != 4 || ip[9] != 6) return PktDecodeStatus::kInvIp4;
  out.DstAddr0 = Word(ip + 16);
  out.DstAddr1 = out.DstAddr2 = out.DstAddr3 = 0;
  out.SrcAddr0 = Word(ip + 12);
  out.SrcAddr1 = out.SrcAddr2 = out.SrcAddr3 = 0;
  size_t ihl = size_t{ip[0] & 0x0Fu} * 4;
  if (ihl < 20 || avail < ihl) return PktDecodeStatus::kInvIp4;
  if (avail < ihl + 20) return PktDecodeStatus::kInvTcp4;
  const uint8_t* tcp = ip + ihl;
  DecodeTcpFixed(tcp, out);
  size_t thl = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (thl < 20 || avail < ihl + thl) return PktDecodeStatus::kInvTcp4;
  size_t total = LoadBE16(ip + 2);
  if (total < ihl + thl) return PktDecodeStatus::kInv4;
  // The payload must be captured; link padding past `total` is not ours.
  if (total > avail) return PktDecodeStatus::kInv4;
  out.HeaderLen = static_cast<uint16_t>(ihl + thl);
  out.Payload = base::ByteView(tcp + thl, total - ihl - thl);
  return PktDecodeStatus::kOk;
}

PktDecodeStatus DecodeIPv6(const uint8_t* ip, size_t avail, TcpPacket& out) {
  if (avail < 40) return PktDecodeStatus::kInvIp6;
  if ((ip[0] >> 4) != 6 || ip[6] != 6) return PktDecodeStatus::kInvIp6;
  out.SrcAddr0 = Word(ip + 8);
  out.SrcAddr1 = Word(ip + 12);
  out.SrcAddr2 = Word(ip + 16);
  out.SrcAddr3 = Word(ip + 20);
  out.DstAddr0 = Word(ip + 24);
  out.DstAddr1 = Word(ip + 28);
  out.DstAddr2 = Word(ip + 32);
  out.DstAddr3 = Word(ip + 36);
  if (avail < 60) return PktDecodeStatus::kInvTcp6;
  const uint8_t* tcp = ip + 40;
  DecodeTcpFixed(tcp, out);
  size_t thl = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (thl < 20 || avail < 40 + thl) return PktDecodeStatus::kInvTcp6;
  size_t plen = LoadBE16(ip + 4);
  if (plen < thl) return PktDecodeStatus::kInv6;
  if (40 + plen > avail) return PktDecodeStatus::kInv6;
  out.HeaderLen = static_cast<uint16_t>(40 + thl);
  out.Payload = base::ByteView(tcp + thl, plen - thl);
  return PktDecodeStatus::kOk;
}

std::chrono::system_clock::time_point CaptureTime(const timeval& ts) {
  // The microseconds add to the seconds as they are: a field past a second carries,
  // a negative one borrows.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_usec)));
}

std::string Endpoint(bool is_v4, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                     uint16_t port) {
  net::IP ip;
  if (is_v4) {
    uint8_t b[4];
    std::memcpy(b, &a0, 4);
    ip = net::IP::V4(b[0], b[1], b[2], b[3]);
    return net::EndpointString(ip, port);
  }
  std::memcpy(ip.bytes.data(), &a0, 4);
  std::memcpy(ip.bytes.data() + 4, &a1, 4);
  std::memcpy(ip.bytes.data() + 8, &a2, 4);
  std::memcpy(ip.bytes.data() + 12, &a3, 4);
  // An IPv6 segment keeps its brackets even when the address is IPv4-mapped.
  std::string out = "[";
  net::AppendIP(out, ip);
  out += "]:";
  out += std::to_string(port);
  return out;
}

}  // namespace

std::string_view String(PktDecodeStatus status) {
  static constexpr std::string_view kNames[kPktDecodeStatusCount] = {
      "ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
      "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  auto v = static_cast<size_t>(status);
  return v < std::size(kNames) ? kNames[v] : "unknown";
}

std::string TcpPacket::GetSrc() const {
  return Endpoint(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source);
}

std::string TcpPacket::GetDst() const {
  return Endpoint(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest);
}

PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& header, const uint8_t* frame, int link_type,
                                   TcpPacket& out) {
  const size_t caplen = header.caplen;
  if (header.caplen != header.len) {
    // A Linux cooked capture may report the wire length without its 16-byte header.
    bool cooked_extra = link_type == kLinkTypeLinuxSll && header.caplen == header.len + 16;
    if (!cooked_extra) {
      return header.caplen > header.len ? PktDecodeStatus::kLong : PktDecodeStatus::kShort;
    }
  }
  out.Timestamp = CaptureTime(header.ts);
  out.IsIPv4 = true;

  size_t off = 0;  // offset of the current link header (moves past VLAN tags)
  size_t ip = 0;   // offset of the IP header once found
  switch (link_type) {
    case kLinkTypeLinuxSll:
      for (;;) {
        if (caplen < off + 16) return PktDecodeStatus::kSll;
        uint16_t type = LoadBE16(frame + off + 14);
        if (type == kEtherIPv4 || type == kEtherIPv6) {
          out.IsIPv4 = type == kEtherIPv4;
          ip = off + 16;
          break;
        }
        if (IsVlanType(type)) {
          off += 4;
          continue;
        }
        // An unknown protocol followed by an IP type is a tag we do not know by number.
        if (caplen < off + 20) return PktDecodeStatus::kSll;
        uint16_t inner = LoadBE16(frame + off + 18);
        if (inner != kEtherIPv4 && inner != kEtherIPv6) return PktDecodeStatus::kSll;
        off += 4;
      }
      break;
    case kLinkTypeEthernet:
      for (;;) {
        if (caplen < off + 14) return PktDecodeStatus::kEth;
        uint16_t type = LoadBE16(frame + off + 12);
        if (type == kEtherIPv4) {
          ip = off + 14;
          break;
        }
        if (type == kEtherZero) {
          ip = off + 16;
          break;
        }
        if (type == kEtherIPv6) {
          out.IsIPv4 = false;
          ip = off + 14;
          break;
        }
        if (!IsVlanType(type)) return PktDecodeStatus::kEth;
        off += 4;
      }
      break;
    case kLinkTypeNull: {
      if (caplen < 4) return PktDecodeStatus::kBsd;
      uint32_t family;
      std::memcpy(&family, frame, 4);  // written in the capturing host's byte order
      if (family == 24 || family == 28 || family == 30) {
        out.IsIPv4 = false;
      } else if (family != 2) {
        return PktDecodeStatus::kBsd;
      }
      ip = 4;
      break;
    }
    default:
      return PktDecodeStatus::kUnkDlt;
  }

  size_t avail = ip <= caplen ? caplen - ip : 0;
  return out.IsIPv4 ? DecodeIPv4(frame + ip, avail, out) : DecodeIPv6(frame + ip, avail, out);
}

}  // namespace nb::capture
