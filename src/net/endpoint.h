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

#include "base/result.h"

struct sockaddr;

namespace nb::net {

// An IP address, always held in 16 bytes; an IPv4 address is held in its IPv4-mapped
// form (::ffff:a.b.c.d) and prints as a dotted quad.
struct IP {
  std::array<uint8_t, 16> bytes{};

  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const uint8_t (&b)[16]);
  // Parses a dotted quad or an IPv6 text (which may end in a dotted quad).
  static std::optional<IP> Parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; none for other families.
  static std::optional<IP> FromSockaddr(const sockaddr* sa);

  bool IsV4() const;           // an IPv4 address, also one written in IPv4-mapped IPv6 form
  bool IsUnspecified() const;  // 0.0.0.0 or ::
  // Neither unspecified, loopback, link-local, multicast nor the IPv4 broadcast address
  // (private ranges count as global unicast).
  bool IsGlobalUnicast() const;
  // Dotted quad for IPv4; otherwise the compressed IPv6 form: lower-case hex groups
  // without leading zeros, the first longest run of two or more zero groups as "::".
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;
};

// The IP of an address text: at least 2 characters; a text in brackets loses them.
std::optional<IP> GetIP(std::string_view text);
// GetIP(text)->String(), or empty.
std::string GetIPStr(std::string_view text);
// The canonical endpoint of "a.b.c.d:port", "[v6]:port", "v6:port" (the port after
// the last colon) or "0:port" (the IPv6 unspecified address); empty for anything else,
// host names included. Ports are decimal, 0 to 65535.
std::string GetBindStr(std::string_view text);
// Splits "host:port" or "[host]:port"; none for texts with a space, ",", "@" or "!",
// an empty host, stray brackets or a bad port.
std::optional<std::pair<std::string, uint16_t>> SplitHostAndPort(std::string_view text);
// The addresses of a host name from the system resolver, in its order; an error text
// when resolution fails. May block.
base::Result<std::vector<IP>> LookupIP(const std::string& host);
// GetBindStr's form when there is one; otherwise the host is resolved with the system
// resolver and every address becomes an endpoint, in the resolver's order. Empty on a
// resolution failure or a text that does not split. May block.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

// Appends ip.String() to `out`.
void AppendIP(std::string& out, const IP& ip);
// Appends the canonical endpoint text of (ip, port) to `out`.
void AppendEndpoint(std::string& out, const IP& ip, uint16_t port);
std::string EndpointString(const IP& ip, uint16_t port);

}  // namespace nb::net
