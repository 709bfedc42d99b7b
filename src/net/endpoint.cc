/*
 * Converts IP addresses and endpoints between text, sockaddr and a 16-byte form that stores IPv4
 * IPv4-mapped. Output is printed canonically, so equal endpoints compare equal as strings. Parsing
 * goes through IP::Parse and inet_pton, and printing through AppendIP and AppendEndpoint, which
 * bracket IPv6. GetBindStr recognizes literal endpoints by colon count and prefix length.
 * SplitHostAndPort and LookupIP serve GetOrResolveBindStr, which falls back to the system resolver
 * when the text is not a literal.
 */
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace nb::net {

namespace {

// The ::ffff: prefix of IPv4-mapped addresses; V4 writes it and IsV4 compares against it.
constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void AppendDecimal(std::string& out, unsigned v) {
  // Twelve bytes hold any 32-bit unsigned value (at most ten digits), so to_chars always has room.
  char buf[12];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    AppendDecimal(out, b[i]);
  }
}

void AppendV6(std::string& out, const std::array<uint8_t, 16>& b) {
  uint16_t groups[8];
  // Each group is read big-endian, with byte 2i as its high half.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The first longest run of at least two zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strict > keeps the earlier of two equal runs: in 2001:db8:0:0:1:0:0:1 the runs at groups 2
    // and 5 both have length 2, so group 2 becomes "::", giving 2001:db8::1:0:0:1.
    if (j - i >= 2 && j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out.append("::");
      // Jumps to the last group of the run, so the loop's ++i lands on the first group after it.
      i += best_len - 1;
      continue;
    }
    // No separator goes before the first group or right after "::", which already ends in one;
    // with no run, best + best_len is -1 and matches no group.
    if (i > 0 && i != best + best_len) out.push_back(':');
    char buf[4];
    int n = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int nib = (groups[i] >> shift) & 0xf;
      // Leading zero nibbles are dropped, but the last nibble is always written, so a zero group
      // prints as "0".
      if (n == 0 && nib == 0 && shift > 0) continue;
      buf[n++] = kHex[nib];
    }
    out.append(buf, n);
  }
}

// A decimal port: digits only, 0 to 65535.
std::optional<uint16_t> ParsePort(std::string_view text) {
  // At most five digits keeps v below 100000, so the sum cannot overflow before the 65535 check; a
  // sign, as in "-1", fails the digit test.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::string BindStr(std::string_view addr, std::string_view port_text) {
  auto ip = GetIP(addr);
  auto port = ParsePort(port_text);
  if (!ip || !port) return "";
  return EndpointString(*ip, *port);
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  std::memcpy(ip.bytes.data(), kV4Prefix, sizeof kV4Prefix);
  ip.bytes[12] = a;
  ip.bytes[13] = b;
  ip.bytes[14] = c;
  ip.bytes[15] = d;
  return ip;
}

IP IP::V6(const uint8_t (&b)[16]) {
  IP ip;
  std::memcpy(ip.bytes.data(), b, 16);
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton needs a NUL-terminated string; anything longer than the longest IPv6
  // text is not an address.
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IP ip;
  uint8_t v4[4];
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, v4) != 1) return std::nullopt;
    return V4(v4[0], v4[1], v4[2], v4[3]);
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::optional<IP> IP::FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IP ip;
  if (sa->sa_family == AF_INET) {
    // sin_addr is in network order, so its bytes are the four dotted-quad parts in order.
    const auto* b =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return V4(b[0], b[1], b[2], b[3]);
  }
  if (sa->sa_family != AF_INET6) return std::nullopt;
  std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  return ip;
}

bool IP::IsV4() const { return std::memcmp(bytes.data(), kV4Prefix, sizeof kV4Prefix) == 0; }

bool IP::IsUnspecified() const {
  if (IsV4()) return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  return *this == IP{};
}

bool IP::IsGlobalUnicast() const {
  if (IsUnspecified()) return false;
  if (IsV4()) {
    const uint8_t* b = bytes.data() + 12;
    bool loopback = b[0] == 127;
    bool link_local = b[0] == 169 && b[1] == 254;
    bool multicast = b[0] >= 224 && b[0] <= 239;
    bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    return !loopback && !link_local && !multicast && !broadcast;
  }
  IP loopback;
  loopback.bytes[15] = 1;
  // Link-local is fe80::/10: the first byte is 0xfe and the top two bits of the second byte are
  // 10.
  bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  bool multicast = bytes[0] == 0xff;
  return *this != loopback && !link_local && !multicast;
}

std::string IP::String() const {
  std::string out;
  AppendIP(out, *this);
  return out;
}

void AppendIP(std::string& out, const IP& ip) {
  if (ip.IsV4()) {
    AppendV4(out, ip.bytes.data() + 12);
  } else {
    AppendV6(out, ip.bytes);
  }
}

void AppendEndpoint(std::string& out, const IP& ip, uint16_t port) {
  if (ip.IsV4()) {
    AppendIP(out, ip);
  } else {
    out.push_back('[');
    AppendIP(out, ip);
    out.push_back(']');
  }
  out.push_back(':');
  AppendDecimal(out, port);
}

std::string EndpointString(const IP& ip, uint16_t port) {
  std::string out;
  AppendEndpoint(out, ip, port);
  return out;
}

std::optional<IP> GetIP(std::string_view text) {
  // A text under two characters is never accepted, so "1" gives none; brackets are stripped only
  // as a matching pair.
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  return IP::Parse(text);
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? ip->String() : "";
}

std::string GetBindStr(std::string_view text) {
  if (text.size() < 3) return "";
  if (text.front() == '[') {
    std::string_view rest = text.substr(1);
    size_t sep = rest.find("]:");
    // A second "]:" after the first, as in "[::1]:1]:2", rejects the text.
    if (sep == std::string_view::npos || rest.find("]:", sep + 1) != std::string_view::npos) {
      return "";
    }
    // Fewer than two characters inside the brackets, as in "[]:1", is rejected before parsing.
    if (sep < 2) return "";
    return BindStr(rest.substr(0, sep), rest.substr(sep + 2));
  }
  size_t last = text.rfind(':');
  if (last == std::string_view::npos) return "";
  bool one_colon = text.find(':') == last;
  if (one_colon && last > 6) return BindStr(text.substr(0, last), text.substr(last + 1));
  if (one_colon && text.substr(0, last) == "0") {
    auto port = ParsePort(text.substr(last + 1));
    return port ? EndpointString(IP{}, *port) : "";
  }
  // Any other one-colon text, such as "1.2.3:1", fails. Several colons mean an unbracketed IPv6
  // address with the port after the last colon, so "::1:27017" gives "[::1]:27017".
  if (text.size() == 3 || one_colon) return "";
  return BindStr(text.substr(0, last), text.substr(last + 1));
}

std::optional<std::pair<std::string, uint16_t>> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return std::nullopt;
  size_t colon = text.rfind(':');
  // The last colon may be neither the first nor the last character, so ":1" and "host:" fail.
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) {
    return std::nullopt;
  }
  std::string_view host = text.substr(0, colon);
  // One leading '[' and one trailing ']' are removed independently, and any bracket left, as in
  // "[[h]]:1", rejects the text. An unbracketed IPv6 host takes the port after the last colon, so
  // "::1:5" gives host "::1".
  if (host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  auto port = ParsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::make_pair(std::string(host), *port);
}

base::Result<std::vector<IP>> LookupIP(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return base::Status::Error("lookup " + host + ": " + gai_strerror(rc));
  }
  std::vector<IP> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (auto ip = IP::FromSockaddr(ai->ai_addr)) out.push_back(*ip);
  }
  freeaddrinfo(res);
  return out;
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  // A literal endpoint is returned at once and never reaches the resolver.
  if (std::string bind = GetBindStr(text); !bind.empty()) return {bind};
  auto split = SplitHostAndPort(text);
  if (!split) return {};
  auto ips = LookupIP(split->first);
  if (!ips.ok()) return {};
  std::vector<std::string> out;
  for (const IP& ip : *ips) out.push_back(EndpointString(ip, split->second));
  return out;
}

}  // namespace nb::net
