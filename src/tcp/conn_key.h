// Connection keys: a 64-bit number for a TCP endpoint. A connection is known by its
// client endpoint only; the same rule turns each server endpoint into a key, so the
// direction of a segment is one set lookup.
//   IPv4: (A << 16) | port, A being the address with its first wire byte in the least
//         significant position (word 0 of a TcpPacket address).
//   IPv6: (H << 16) | port, H the 48-bit fold of the 16 address bytes (Ipv6Hash48).
// Two clients with the same address and port towards different servers share a key.
#pragma once

#include <cstdint>

#include "capture/packet.h"
#include "net/endpoint.h"

namespace nb::tcp {

uint64_t Ipv6Hash48(const uint8_t (&b)[16]);
uint64_t EndpointKey(const net::IP& ip, uint16_t port);
// The key of an IPv6 endpoint given as TcpPacket address words.
uint64_t Ipv6Key(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint16_t port);

// Inline: two keys per captured segment.
inline uint64_t SrcKey(const capture::TcpPacket& p) {
  if (p.IsIPv4) return uint64_t{p.SrcAddr0} << 16 | p.Source;
  return Ipv6Key(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, p.Source);
}

inline uint64_t DstKey(const capture::TcpPacket& p) {
  if (p.IsIPv4) return uint64_t{p.DstAddr0} << 16 | p.Dest;
  return Ipv6Key(p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3, p.Dest);
}

}  // namespace nb::tcp
