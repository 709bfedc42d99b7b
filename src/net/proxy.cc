#include "net/proxy.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "log/log.h"

namespace nb::net {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Decodes %XX escapes; false on a malformed escape.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return false;
    }
    out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return true;
}

bool ParsePort(std::string_view s, int& port) {
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string Errno(const char* what) { return fmt::format("{} {}", what, std::strerror(errno)); }

// Reads exactly n bytes: "EOF" when the peer closed before the first byte,
// "unexpected EOF" when it closed in the middle.
base::Status ReadFull(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Status::Error("i/o timeout");
      return base::Status::Error(Errno("read:"));
    }
    if (r == 0) return base::Status::Error(got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<size_t>(r);
  }
  return base::Status::Ok();
}

base::Status WriteAll(int fd, const std::vector<uint8_t>& buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t r = ::send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Status::Error("i/o timeout");
      return base::Status::Error(Errno("write:"));
    }
    done += static_cast<size_t>(r);
  }
  return base::Status::Ok();
}

// A proxy that accepts the connection and then says nothing must not hold
// the caller forever: the handshake gets the dial time-out for each read and
// write, cleared again once the tunnel stands.
void SetIoTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000),
             static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

const char* ReplyText(uint8_t code) {
  static const char* const kTexts[] = {"",
                                       "general failure",
                                       "connection forbidden",
                                       "network unreachable",
                                       "host unreachable",
                                       "connection refused",
                                       "TTL expired",
                                       "command not supported",
                                       "address type not supported"};
  return code < std::size(kTexts) ? kTexts[code] : "unknown error";
}

}  // namespace

base::Result<ProxyUrl> ParseProxyUrl(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Status::Error(fmt::format("parse \"{}\": {}", text, why));
  };
  ProxyUrl u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    // Only "scheme:opaque" or a bare path; neither names a host.
    size_t colon = text.find(':');
    if (colon == 0) return fail("missing protocol scheme");
    if (colon != std::string_view::npos) u.scheme = Lower(text.substr(0, colon));
    return u;
  }
  if (sep == 0) return fail("missing protocol scheme");
  u.scheme = Lower(text.substr(0, sep));
  if (!std::isalpha(static_cast<unsigned char>(u.scheme[0])) ||
      !std::ranges::all_of(u.scheme, [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    return fail("first path segment in URL cannot contain colon");
  }
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = info.find(':');
    u.has_user = true;
    if (!Unescape(info.substr(0, colon), u.user)) return fail("invalid userinfo");
    if (colon != std::string_view::npos && !Unescape(info.substr(colon + 1), u.password)) {
      return fail("invalid userinfo");
    }
  }
  if (std::ranges::any_of(authority, [](unsigned char c) { return c < 0x21 || c == 0x7f; })) {
    return fail("invalid character in host name");
  }
  u.host = std::string(authority);
  return u;
}

base::Result<UniqueFd> Socks5Dialer::Dial(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Status::Error(
        fmt::format("proxy: no support for SOCKS5 proxy connections of type {}", network));
  }
  auto conn = forward_->Dial("tcp", addr_);
  if (!conn.ok()) return conn.status();
  int fd = conn->get();
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.status();
  const auto& [host, port_text] = *hp;
  int port = 0;
  if (!ParsePort(port_text, port)) {
    return base::Status::Error("proxy: failed to parse port number: " + port_text);
  }
  if (port < 1 || port > 0xffff) {
    return base::Status::Error("proxy: port number out of range: " + port_text);
  }
  auto err = [&](std::string_view what, const base::Status& s) {
    return base::Status::Error(
        fmt::format("proxy: failed to {} SOCKS5 proxy at {}: {}", what, addr_, s.message()));
  };
  SetIoTimeout(fd, kDialTimeout);

  bool offer_auth = !auth_.user.empty() && auth_.user.size() <= 255 && auth_.password.size() <= 255;
  std::vector<uint8_t> buf = offer_auth ? std::vector<uint8_t>{5, 2, 0, 2}
                                        : std::vector<uint8_t>{5, 1, 0};
  if (auto s = WriteAll(fd, buf); !s.ok()) return err("write greeting to", s);
  uint8_t reply[4];
  if (auto s = ReadFull(fd, reply, 2); !s.ok()) return err("read greeting from", s);
  if (reply[0] != 5) {
    return base::Status::Error(fmt::format("proxy: SOCKS5 proxy at {} has unexpected version {}",
                                           addr_, reply[0]));
  }
  if (reply[1] == 0xff) {
    return base::Status::Error(
        fmt::format("proxy: SOCKS5 proxy at {} requires authentication", addr_));
  }
  if (reply[1] == 2) {
    buf = {1, static_cast<uint8_t>(auth_.user.size())};
    buf.insert(buf.end(), auth_.user.begin(), auth_.user.end());
    buf.push_back(static_cast<uint8_t>(auth_.password.size()));
    buf.insert(buf.end(), auth_.password.begin(), auth_.password.end());
    if (auto s = WriteAll(fd, buf); !s.ok()) return err("write authentication request to", s);
    if (auto s = ReadFull(fd, reply, 2); !s.ok()) return err("read authentication reply from", s);
    if (reply[1] != 0) {
      return base::Status::Error(
          fmt::format("proxy: SOCKS5 proxy at {} rejected username/password", addr_));
    }
  }

  buf = {5, 1, 0};
  auto ip = IP::Parse(host);
  if (ip && ip->IsV4()) {
    buf.push_back(1);
    buf.insert(buf.end(), ip->bytes.begin() + 12, ip->bytes.end());
  } else if (ip) {
    buf.push_back(4);
    buf.insert(buf.end(), ip->bytes.begin(), ip->bytes.end());
  } else {
    if (host.size() > 255) {
      return base::Status::Error("proxy: destination hostname too long: " + host);
    }
    buf.push_back(3);
    buf.push_back(static_cast<uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  }
  buf.push_back(static_cast<uint8_t>(port >> 8));
  buf.push_back(static_cast<uint8_t>(port));
  if (auto s = WriteAll(fd, buf); !s.ok()) return err("write connect request to", s);
  if (auto s = ReadFull(fd, reply, 4); !s.ok()) return err("read connect reply from", s);
  if (const char* text = ReplyText(reply[1]); *text != '\0') {
    return base::Status::Error(
        fmt::format("proxy: SOCKS5 proxy at {} failed to connect: {}", addr_, text));
  }
  size_t addr_len = 0;
  switch (reply[3]) {
    case 1:
      addr_len = 4;
      break;
    case 4:
      addr_len = 16;
      break;
    case 3: {
      uint8_t n = 0;
      if (auto s = ReadFull(fd, &n, 1); !s.ok()) return err("read domain length from", s);
      addr_len = n;
      break;
    }
    default:
      return base::Status::Error(fmt::format(
          "proxy: got unknown address type {} from SOCKS5 proxy at {}", reply[3], addr_));
  }
  uint8_t bound[256];
  if (auto s = ReadFull(fd, bound, addr_len); !s.ok()) return err("read address from", s);
  if (auto s = ReadFull(fd, bound, 2); !s.ok()) return err("read port from", s);
  SetIoTimeout(fd, std::chrono::milliseconds(0));
  return conn;
}

void PerHost::AddFromString(std::string_view text) {
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) {
      entry.remove_prefix(1);
    }
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) {
      entry.remove_suffix(1);
    }
    if (entry.empty()) continue;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      auto base = IP::Parse(entry.substr(0, slash));
      int bits = 0;
      if (!base || !ParsePort(entry.substr(slash + 1), bits)) continue;
      bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
      if (bits > (v4 ? 32 : 128)) continue;
      networks_.push_back(Network{*base, v4 ? bits + 96 : bits});
      continue;
    }
    if (auto ip = IP::Parse(entry)) {
      ips_.push_back(*ip);
      continue;
    }
    if (entry.starts_with("*.")) {
      std::string zone(entry.substr(1));
      if (zone.ends_with('.')) zone.pop_back();
      if (!zone.starts_with('.')) zone.insert(zone.begin(), '.');
      zones_.push_back(std::move(zone));
      continue;
    }
    if (entry.ends_with('.')) entry.remove_suffix(1);
    hosts_.emplace_back(entry);
  }
}

Dialer* PerHost::DialerForHost(std::string_view host) const {
  if (auto ip = IP::Parse(host)) {
    for (const Network& n : networks_) {
      bool in = true;
      for (int bit = 0; bit < n.bits && in; ++bit) {
        uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        in = (ip->bytes[bit / 8] & mask) == (n.base.bytes[bit / 8] & mask);
      }
      if (in) return bypass_.get();
    }
    if (std::ranges::find(ips_, *ip) != ips_.end()) return bypass_.get();
    return def_.get();
  }
  for (const std::string& zone : zones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return bypass_.get();
  }
  if (std::ranges::find(hosts_, host) != hosts_.end()) return bypass_.get();
  return def_.get();
}

base::Result<UniqueFd> PerHost::Dial(std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.status();
  return DialerForHost(hp->first)->Dial(network, address);
}

base::Result<std::shared_ptr<Dialer>> FromURL(std::string_view url,
                                              std::shared_ptr<Dialer> forward) {
  auto u = ParseProxyUrl(url);
  if (!u.ok() || u->host.empty() || u->scheme.empty()) {
    return base::Status::Error("proxy: invalid URL");
  }
  ProxyAuth auth;
  if (u->has_user) {
    auth.user = u->user;
    auth.password = u->password;
  }
  std::string addr = u->host;
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) {
    addr += ":";
    addr += kDefaultSocksPort;
    if (!SplitHostPort(addr).ok()) return base::Status::Error("proxy: invalid Host " + u->host);
  } else {
    int port = 0;
    if (!ParsePort(hp->second, port) || port < 1 || port > 0xffff) {
      return base::Status::Error("proxy: invalid port in " + u->host);
    }
  }
  if (u->scheme == "socks5" || u->scheme == "socks") {
    return std::shared_ptr<Dialer>(
        std::make_shared<Socks5Dialer>(std::move(addr), std::move(auth), std::move(forward)));
  }
  return base::Status::Error("proxy: unknown scheme: " + u->scheme);
}

std::shared_ptr<Dialer> FromEnvironment() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = env(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto dialer = FromURL(value, GetDirectDialer());
    if (!dialer.ok()) continue;
    std::string no_proxy = env("NO_PROXY");
    if (no_proxy.empty()) no_proxy = env("no_proxy");
    if (no_proxy.empty()) return *dialer;
    auto per_host = std::make_shared<PerHost>(*dialer, GetDirectDialer());
    per_host->AddFromString(no_proxy);
    return per_host;
  }
  return GetDirectDialer();
}

}  // namespace nb::net
