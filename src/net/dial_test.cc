/*
 * Checks SplitHostPort against accepted and rejected forms, and checks that JoinHostPort rebuilds
 * each accepted input. Checks Dial against a local echo peer for its keep-alive settings, and
 * against refused, unknown-network, port-less and unresolvable targets.
 */
#include "net/dial.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include "net/testing_peers.h"

namespace nb::net {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {"db1:27017", "db1", "27017", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":1080", "", "1080", ""},
      {"db1", "", "", "address db1: missing port in address"},
      {"::1:443", "", "", "address ::1:443: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:443", "", "", "address [::1:443: missing ']' in address"},
      {"a]:1", "", "", "address a]:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
      // Round trip: every accepted case is already in the form JoinHostPort produces.
      EXPECT_EQ(JoinHostPort(r->first, r->second), c.in);
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Dial, ConnectsWithKeepAlive) {
  EchoServer echo;
  auto fd = Dial("tcp", "127.0.0.1:" + std::to_string(echo.port()), kDialTimeout);
  ASSERT_TRUE(fd.ok()) << fd.error();
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  ::getsockopt(fd->get(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  ::getsockopt(fd->get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 22);  // three quarters of 30 s, in whole seconds
}

TEST(Dial, Failures) {
  int closed = FreePort();
  // The expected text requires that nothing listens on the port FreePort returns, so the connect
  // is refused at once rather than timing out.
  auto refused = Dial("tcp", "127.0.0.1:" + std::to_string(closed), kDialTimeout);
  EXPECT_EQ(refused.error(),
            "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
  EXPECT_EQ(Dial("udp", "127.0.0.1:1", kDialTimeout).error(), "dial udp: unknown network udp");
  // A missing port fails in SplitHostPort before any lookup; the reserved ".invalid" name fails in
  // getaddrinfo.
  EXPECT_FALSE(Dial("tcp", "no-port", kDialTimeout).ok());
  EXPECT_FALSE(Dial("tcp", "host.invalid:80", kDialTimeout).ok());
}

}  // namespace
}  // namespace nb::net
