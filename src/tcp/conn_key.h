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
uint64_t SrcKey(const capture::TcpPacket& p);
uint64_t DstKey(const capture::TcpPacket& p);

}  // namespace nb::tcp
