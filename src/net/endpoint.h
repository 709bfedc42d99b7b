// Endpoint texts: IP addresses and "address:port" strings in one canonical form, so
// that endpoints from the binding option, the kernel's TCP tables and resolved host
// names compare as text. An IPv4 endpoint is "a.b.c.d:port"; an IPv6 endpoint is
// "[v6]:port" with the address in its compressed text form.
//
// Everything here is pure and thread-safe except GetOrResolveBindStr, which may block
// on the system resolver.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb::net {

// An IP address, always held in 16 bytes; an IPv4 address is held in its IPv4-mapped
// form (::ffff:a.b.c.d) and prints as a dotted quad.
struct IP {
  std::array<uint8_t, 16> bytes{};

  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const uint8_t (&b)[16]);
  // Parses a dotted quad or an IPv6 text (which may end in a dotted quad).
  static std::optional<IP> Parse(std::string_view text);

  bool IsV4() const;  // an IPv4 address, also one written in IPv4-mapped IPv6 form
  // Dotted quad for IPv4; otherwise the compressed IPv6 form: lower-case hex groups
  // without leading zeros, the first longest run of two or more zero groups as "::".
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;
};

// Appends ip.String() to `out`.
void AppendIP(std::string& out, const IP& ip);
// Appends the canonical endpoint text of (ip, port) to `out`.
void AppendEndpoint(std::string& out, const IP& ip, uint16_t port);
std::string EndpointString(const IP& ip, uint16_t port);

}  // namespace nb::net
