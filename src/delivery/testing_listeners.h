// Real sockets standing in for the aggregator agent in tests: a UDP listener
// on a loopback port and a Unix stream listener in a temporary directory.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/testing_peers.h"
#include "net/unique_fd.h"

namespace nb::delivery {

class UdpListener {
 public:
  UdpListener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    port_ = net::BindLoopback(fd_.get());
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next datagram into `out`; false when none came within `ms`.
  bool Recv(std::string& out, int ms = 5000) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
  }

 private:
  net::UniqueFd fd_;
  int port_ = 0;
};

class UnixListener {
 public:
  UnixListener() {
    char tmpl[] = "/tmp/nb-aggr-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/ipc.gob";
    fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_.get(), 8);
  }
  ~UnixListener() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  // Accepts the next connection (waiting up to `ms`).
  net::UniqueFd Accept(int ms = 5000) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return net::UniqueFd();
    return net::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Reads exactly n bytes from a connection.
  static bool ReadN(int fd, std::vector<uint8_t>& out, size_t n, int ms = 5000) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return false;
      ssize_t r = ::read(fd, out.data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  std::string dir_;
  std::string path_;
  net::UniqueFd fd_;
};

}  // namespace nb::delivery
