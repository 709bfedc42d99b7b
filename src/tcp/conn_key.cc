/*
 * Turns a TCP endpoint into a 64-bit key with the port in the low 16 bits. For IPv4, the upper
 * bits hold address bytes 12 to 15 read little-endian. For IPv6, they hold a 48-bit XOR fold of
 * all 16 bytes. Ipv6Key rebuilds those bytes from little-endian words, so it folds the same bytes
 * as EndpointKey.
 */
#include "tcp/conn_key.h"

#include "base/bytes.h"

namespace nb::tcp {

uint64_t Ipv6Hash48(const uint8_t (&b)[16]) {
  const uint8_t h[6] = {
      static_cast<uint8_t>(b[0] ^ b[6] ^ b[10]),
      static_cast<uint8_t>(b[1] ^ b[7] ^ b[11]),
      static_cast<uint8_t>(b[2] ^ b[8] ^ b[12]),
      static_cast<uint8_t>(b[3] ^ b[9] ^ b[13]),
      static_cast<uint8_t>(b[4] ^ static_cast<uint8_t>(b[6] + b[7]) ^ b[14]),
      static_cast<uint8_t>(b[5] ^ static_cast<uint8_t>(b[8] + b[9]) ^ b[15]),
  };
  uint64_t out = 0;
  // Packs h[0] first, so it lands in bits 40 to 47 and h[5] in bits 0 to 7.
  for (uint8_t x : h) out = out << 8 | x;
  return out;
}

uint64_t EndpointKey(const net::IP& ip, uint16_t port) {
  const uint8_t* b = ip.bytes.data();
  if (ip.IsV4()) return uint64_t{base::LoadLE32(b + 12)} << 16 | port;
  uint8_t copy[16];
  for (int i = 0; i < 16; ++i) copy[i] = b[i];
  return Ipv6Hash48(copy) << 16 | port;
}

uint64_t Ipv6Key(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint16_t port) {
  uint8_t b[16];
  base::StoreLE32(b, w0);
  base::StoreLE32(b + 4, w1);
  base::StoreLE32(b + 8, w2);
  base::StoreLE32(b + 12, w3);
  return Ipv6Hash48(b) << 16 | port;
}

}  // namespace nb::tcp
