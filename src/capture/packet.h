// One decoded TCP segment and the decoder that fills it from a captured frame.
//
// The decoder runs once per frame on the capture thread. It writes into a record the
// caller owns and reuses for every frame, and it never allocates or copies: `Payload`
// is a view into the frame bytes handed to it, valid only until the capture handle
// moves to the next frame. A component that keeps a segment past the frame callback
// copies the record and its payload and sets `Saved`.
#pragma once

#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace nb::capture {

// Why a frame was not turned into a TcpPacket. The names are statistics keys and
// metric names, so they never change.
enum class PktDecodeStatus : uint8_t {
  kOk = 0,        // "ok"
  kLong = 1,      // "long": captured length exceeds the wire length
  kShort = 2,     // "short": captured length below the wire length (snapshot cut)
  kSll = 3,       // "sll": Linux cooked header with an unsupported protocol
  kEth = 4,       // "eth": Ethernet frame with an unsupported type
  kBsd = 5,       // "bsd": BSD loopback header with an unsupported address family
  kUnkDlt = 6,    // "unkdlt": link-layer type other than 0, 1 and 113
  kInvIp4 = 7,    // "invip4": not IPv4, not TCP, or IP header below 20 bytes
  kInvTcp4 = 8,   // "invtcp4": TCP header below 20 bytes in an IPv4 packet
  kInv4 = 9,      // "inv4": IPv4 total length below IP header plus TCP header
  kInvIp6 = 10,   // "invip6": not IPv6 or next header not TCP
  kInvTcp6 = 11,  // "invtcp6": TCP header below 20 bytes in an IPv6 packet
  kInv6 = 12,     // "inv6": IPv6 payload length below the TCP header
  kUnknown = 13,  // "unknown": a failure without a specific reason
};

// Number of named statuses; sized arrays of counters index by the status value.
inline constexpr int kPktDecodeStatusCount = 14;

// The status name; values above 13 print as "unknown".
std::string_view String(PktDecodeStatus status);

// Link-layer types the decoder accepts (libpcap DLT values).
inline constexpr int kLinkTypeNull = 0;  // BSD loopback
inline constexpr int kLinkTypeEthernet = 1;
inline constexpr int kLinkTypeLinuxSll = 113;  // Linux cooked capture, 16-byte header

// TCP flag bits as found in `Flags`.
inline constexpr uint16_t kTcpFin = 0x001;
inline constexpr uint16_t kTcpSyn = 0x002;
inline constexpr uint16_t kTcpRst = 0x004;
inline constexpr uint16_t kTcpPsh = 0x008;
inline constexpr uint16_t kTcpAck = 0x010;
inline constexpr uint16_t kTcpUrg = 0x020;
inline constexpr uint16_t kTcpEce = 0x040;
inline constexpr uint16_t kTcpCwr = 0x080;
inline constexpr uint16_t kTcpNs = 0x100;

// One TCP segment. Plain data, not thread-safe; copyable (a copy of a record that is
// not `Saved` still points into the frame).
struct TcpPacket {
  // Addresses are 16 bytes in wire order: word k holds bytes 4k..4k+3 with byte 4k in
  // the least significant position. An IPv4 address fills word 0; words 1-3 are 0.
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;     // host order
  uint32_t Seq = 0;        // host order
  uint16_t Source = 0;     // source port, host order
  uint16_t Dest = 0;       // destination port, host order
  uint16_t Flags = 0;      // the 9 TCP flag bits (kTcpFin ... kTcpNs)
  uint16_t HeaderLen = 0;  // IP header plus TCP header, link layer excluded
  bool IsRequest = false;  // set by the connection sniffer, never by the decoder
  bool Saved = false;      // Payload is a private copy, not a view into capture memory
  bool IsIPv4 = true;
  std::chrono::system_clock::time_point Timestamp;  // capture time of the frame
  base::ByteView Payload;                           // the TCP payload

  // "a.b.c.d:port" for IPv4, "[v6-text]:port" for IPv6 (compressed form; an
  // IPv4-mapped address prints as a dotted quad).
  std::string GetSrc() const;
  std::string GetDst() const;
};

// Decodes one frame into `out`, which the caller owns and may reuse. Only the fields
// the decoder sets are written (IsRequest and Saved keep their values). Every read stays
// inside header.caplen bytes of `frame`: a frame whose headers or declared lengths run
// past the captured bytes is rejected, never read past, and counted under the status of
// the layer at fault (a cut link header: "eth"/"sll"/"bsd"; a cut IP header: "invip4"/
// "invip6"; a cut TCP header: "invtcp4"/"invtcp6"; an IP length past the captured bytes:
// "inv4"/"inv6"). Never logs, never throws.
PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& header, const uint8_t* frame, int link_type,
                                   TcpPacket& out);

}  // namespace nb::capture
