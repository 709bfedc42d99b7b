// Real peers for network tests: child processes (a SOCKS5 or HTTP proxy, a
// TLS stand-in) that are killed when the test ends, free loopback ports, and
// a TCP echo server.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/testing_wait.h"
#include "net/unique_fd.h"

namespace nb::net {

// Binds a socket to 127.0.0.1 on a port the kernel picks; returns the port,
// or -1 when the bind fails.
inline int BindLoopback(int fd) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A loopback port that was free a moment ago.
inline int FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  return BindLoopback(fd.get());
}

// True once something accepts TCP connections on the loopback port (waits
// up to 10 s).
inline bool WaitForPort(int port) {
  return base::WaitUntil([port] {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  });
}

// A child process, terminated and reaped on destruction.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

// Echoes every byte back on each accepted connection.
class EchoServer {
 public:
  EchoServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    port_ = BindLoopback(fd_.get());
    ::listen(fd_.get(), 8);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
        char buf[4096];
        for (;;) {
          pollfd q{c.get(), POLLIN, 0};
          if (stop_ || ::poll(&q, 1, 2000) != 1) break;
          ssize_t n = ::read(c.get(), buf, sizeof buf);
          if (n <= 0 || ::write(c.get(), buf, static_cast<size_t>(n)) != n) break;
        }
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace nb::net
