/*
 * Creates and drives the sockets that carry writes to the aggregator. NewAggregatorClient checks
 * the dummy address before the network, and "auto" picks Unix for an address starting with "/".
 * The UDP client resolves its destination once in Make and sends each write as one datagram on a
 * bound, unconnected socket. The Unix client connects under its mutex on the first write and drops
 * the descriptor after a failed write so the next write dials again. Dummy clients append each
 * write as a line to one process-wide buffer, which making a dummy client empties.
 */
#include "delivery/aggregator_client.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "net/dial.h"

namespace nb::delivery {

namespace {

std::mutex g_dummy_mu;
// Shared by every DummyClient: it holds the writes made since the latest dummy client was created.
std::string g_dummy_buffer;  // guarded by g_dummy_mu

// Must be called right after the failing call, before anything else can change errno.
std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

base::Result<std::unique_ptr<AggregatorClient>> NewAggregatorClient(std::string_view network,
                                                                    std::string_view address) {
  if (address == kDummyAddress) return std::unique_ptr<AggregatorClient>(new DummyClient());
  if (network == "auto") network = address.starts_with('/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") {
    return UdpClient::Make(network, address);
  }
  if (network == "unix") return std::unique_ptr<AggregatorClient>(new UnixClient(std::string(address)));
  log::Panicf("unsupported network type: {}", network);
}

std::string DummyAggregatorBuffer() {
  std::lock_guard lock(g_dummy_mu);
  return g_dummy_buffer;
}

base::Result<std::unique_ptr<AggregatorClient>> UdpClient::Make(std::string_view network,
                                                                std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) return hp.status();
  addrinfo hints{};
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string& host = hp->first;
  // An empty host passes a null node, which without AI_PASSIVE resolves to the loopback address;
  // only the first result is used.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Status::Error(fmt::format("lookup {}: {}", address, gai_strerror(rc)));
  }
  // An unconnected socket on an ephemeral local port, and the destination
  // resolved once. Unconnected, an ICMP port-unreachable from a missing
  // aggregator is not turned into an error on a later send.
  net::UniqueFd fd(::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    ::freeaddrinfo(res);
    return base::Status::Error("listen udp :0: " + ErrnoText());
  }
  sockaddr_storage dest{};
  // The destination is copied so that the lookup result can be freed.
  std::memcpy(&dest, res->ai_addr, res->ai_addrlen);
  const socklen_t dest_len = res->ai_addrlen;
  // Only the family is set, so the bind is to the wildcard address with port 0 and the kernel
  // picks an ephemeral port.
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(res->ai_family);
  const socklen_t local_len =
      res->ai_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  ::freeaddrinfo(res);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
    return base::Status::Error("listen udp :0: " + ErrnoText());
  }
  return std::unique_ptr<AggregatorClient>(
      new UdpClient(std::move(fd), dest, dest_len, std::string(address)));
}

base::Status UdpClient::Close() {
  // After this, Write reports a closed connection.
  fd_.Reset();
  return base::Status::Ok();
}

WriteResult UdpClient::Write(base::ByteView data) {
  if (!fd_.valid()) return {0, base::Status::Error("write udp: use of closed network connection")};
  ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&dest_), dest_len_);
  if (n < 0) return {0, base::Status::Error("write udp " + addr_ + ": " + ErrnoText())};
  return {static_cast<size_t>(n), base::Status::Ok()};
}

std::string UnixClient::Addr() const {
  std::lock_guard lock(mu_);
  return path_.empty() ? "<nil>" : path_;
}

base::Status UnixClient::Close() {
  std::lock_guard lock(mu_);
  conn_.Reset();
  // An empty path marks the client closed for good; Reset only drops the connection, so the next
  // Write dials again.
  path_.clear();
  return base::Status::Ok();
}

void UnixClient::Reset() {
  std::lock_guard lock(mu_);
  conn_.Reset();
}

WriteResult UnixClient::Write(base::ByteView data) {
  // mu is held across the whole send loop, so writes from several threads never interleave on the
  // stream.
  std::lock_guard lock(mu_);
  if (path_.empty()) return {0, base::Status::Error("UnixClient.Write: closed")};
  if (!conn_.valid()) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // An overlong path reports the same error as a failed connect.
    if (path_.size() >= sizeof sa.sun_path) {
      return {0, base::Status::Error("UnixClient.Write: cannot connect")};
    }
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    net::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return {0, base::Status::Error("UnixClient.Write: cannot connect")};
    }
    conn_ = std::move(fd);
  }
  size_t done = 0;
  base::Status err;
  while (done < data.size()) {
    ssize_t n = ::send(conn_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Status::Error("write unix " + path_ + ": " + ErrnoText());
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // Example: after the peer has gone, send fails, the error is kept and the connection dropped; if
  // the first send returns 0 for 5 bytes, the error reads "nr=0 for write len=5".
  if (!err.ok() || (done == 0 && !data.empty())) {
    conn_.Reset();  // the next write dials again
    if (err.ok()) {
      err = base::Status::Error(fmt::format(
          "UnixClient.Write: Write returned with nr={} for write len={}", done, data.size()));
    }
  }
  return {done, err};
}

DummyClient::DummyClient() {
  std::lock_guard lock(g_dummy_mu);
  g_dummy_buffer.clear();
}

WriteResult DummyClient::Write(base::ByteView data) {
  std::lock_guard lock(g_dummy_mu);
  g_dummy_buffer.append(base::AsText(data));
  // "a 1 c" is stored as "a 1 c\n"; an empty write adds a lone newline; the whole size always
  // counts as written.
  if (data.empty() || data.back() != '\n') g_dummy_buffer += '\n';
  return {data.size(), base::Status::Ok()};
}

}  // namespace nb::delivery
