/*
 * Dials TCP connections. DialAll maps the network name to an address family, splits the address
 * with SplitHostPort and resolves it with getaddrinfo. It then tries each resolved address through
 * ConnectOne, with one deadline shared by all of them. ConnectOne connects non-blocking so that
 * poll can bound the wait, then returns a blocking socket with keep-alive and TCP_NODELAY set.
 * Dial wraps DialAll and logs failures at debug level, and a lazily created, replaceable
 * process-wide Dialer sits behind one mutex.
 */
#include "net/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/log.h"

namespace nb::net {

namespace {

// Gives "address <addr>: <why>", the exact text the SplitHostPort tests compare against.
base::Status AddrError(std::string_view addr, std::string_view why) {
  return base::Status::Error(fmt::format("address {}: {}", addr, why));
}

// Formats a time-out for the log: whole seconds print as seconds, so 30000 ms gives "30s", and
// anything else prints in milliseconds, so 1500 gives "1500ms".
std::string SecondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Connects one resolved address before the deadline.
base::Result<UniqueFd> ConnectOne(const addrinfo* ai, std::chrono::steady_clock::time_point dl,
                                  int keepalive_s) {
  // The socket starts non-blocking, so connect returns at once with EINPROGRESS and poll below can
  // bound the wait; close-on-exec keeps it out of child processes.
  UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       ai->ai_protocol));
  if (!fd.valid()) return base::Status::Error(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    // Any other error, such as an immediate refusal, fails this address at once without waiting.
    if (errno != EINPROGRESS) return base::Status::Error(std::string("connect: ") + std::strerror(errno));
    for (;;) {
      // The time left is recomputed on every pass, so a poll cut short by a signal does not
      // restart the full wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          dl - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Status::Error("i/o timeout");
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Status::Error(std::string("poll: ") + std::strerror(errno));
      if (r == 0) return base::Status::Error("i/o timeout");
      // Writability only says the connect finished; SO_ERROR tells success from failure, so a
      // refusal gives "connect: Connection refused".
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Status::Error(std::string("connect: ") + std::strerror(err));
  }
  // Clears O_NONBLOCK so callers get an ordinary blocking socket.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Both the keep-alive idle time and the probe interval take keepalive_s seconds; TCP_NODELAY
  // turns off batching of small writes.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_s, sizeof keepalive_s);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_s, sizeof keepalive_s);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

base::Result<UniqueFd> DialAll(std::string_view network, std::string_view address,
                               std::chrono::milliseconds timeout) {
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    // The network appears twice in the text, so "udp" gives "dial udp: unknown network udp", and
    // no lookup is done.
    return base::Status::Error(fmt::format("dial {}: unknown network {}", network, network));
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.status();
  auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":1080", passes a null node to getaddrinfo, which without AI_PASSIVE
  // yields loopback addresses.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Status::Error(fmt::format("dial tcp {}: lookup {}: {}", address, host,
                                           gai_strerror(rc)));
  }
  // One deadline covers every address, so a slow first address leaves less time for the ones after
  // it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Three quarters of the time-out in whole seconds, with a floor of 1: 30000 ms gives 22500 /
  // 1000 = 22, and 1000 ms gives 0, which is raised to 1.
  int keepalive_s = static_cast<int>(std::max<int64_t>(1, timeout.count() * 3 / 4 / 1000));
  // Remains "no address" only when the lookup returns an empty list; otherwise it ends up holding
  // the error of the last address tried.
  base::Status last = base::Status::Error("no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto fd = ConnectOne(ai, deadline, keepalive_s);
    if (fd.ok()) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = fd.status();
  }
  ::freeaddrinfo(res);
  // Only the last address's error reaches the caller, prefixed with "dial tcp <address>: ".
  return base::Status::Error(fmt::format("dial tcp {}: {}", address, last.message()));
}

// Created by GetDirectDialer on first use; SetDirectDialer may replace it, while a caller still
// holding the previous shared_ptr keeps that dialer alive.
std::mutex g_direct_mu;
std::shared_ptr<Dialer> g_direct;  // guarded by g_direct_mu

}  // namespace

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return AddrError(hp, "missing port in address");
  std::string_view host;
  // In the bracketed form, the first ']' must be followed directly by the last colon of the text.
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return AddrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return AddrError(hp, "missing port in address");
    // A ':' right after ']' that is not the last colon means more colons follow, as in "[::1]:1:2"
    // (too many colons); any other character there, as in "[::1]x:1", counts as a missing port.
    if (end + 1 != colon) {
      return AddrError(hp, hp[end + 1] == ':' ? "too many colons in address"
                                             : "missing port in address");
    }
    host = hp.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return AddrError(hp, "unexpected '[' in address");
  } else {
    // Without brackets, the host is everything before the last colon and may hold no other colon,
    // so "::1:443" fails; the host may be empty, as in ":1080".
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return AddrError(hp, "too many colons in address");
    if (host.find('[') != std::string_view::npos) return AddrError(hp, "unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return AddrError(hp, "unexpected ']' in address");
  }
  // The port text is returned as it stands; DialAll hands it to getaddrinfo.
  std::string_view port = hp.substr(colon + 1);
  if (port.find(']') != std::string_view::npos) return AddrError(hp, "unexpected ']' in address");
  return std::pair<std::string, std::string>(host, port);
}

// For the accepted forms this undoes SplitHostPort: "::1" and "443" give "[::1]:443", which splits
// back into the same pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<UniqueFd> Dial(std::string_view network, std::string_view address,
                            std::chrono::milliseconds timeout) {
  auto fd = DialAll(network, address, timeout);
  if (!fd.ok()) {
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", false, network, address,
                SecondsText(timeout), "0s", fd.error());
  }
  return fd;
}

// The lock makes sure only one default dialer is created even when several threads make the first
// call at once.
std::shared_ptr<Dialer> GetDirectDialer() {
  std::lock_guard lock(g_direct_mu);
  if (!g_direct) g_direct = std::make_shared<DirectDialer>();
  return g_direct;
}

void SetDirectDialer(std::shared_ptr<Dialer> d) {
  std::lock_guard lock(g_direct_mu);
  g_direct = std::move(d);
}

}  // namespace nb::net
