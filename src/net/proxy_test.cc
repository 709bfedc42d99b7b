#include "net/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "net/testing_peers.h"

namespace nb::net {
namespace {

// Answers one connection step by step: for each scripted reply it reads
// what the client sent (recorded) and writes the reply; then it closes.
class ScriptedSocksServer {
 public:
  explicit ScriptedSocksServer(std::vector<std::string> replies)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), replies_(std::move(replies)) {
    port_ = BindLoopback(fd_.get());
    ::listen(fd_.get(), 1);
    thread_ = std::thread([this] {
      UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
      for (const std::string& reply : replies_) {
        char buf[1024];
        ssize_t n = ::read(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        {
          std::lock_guard lock(mu_);
          received_.emplace_back(buf, static_cast<size_t>(n));
        }
        if (::write(c.get(), reply.data(), reply.size()) < 0) break;
      }
    });
  }
  ~ScriptedSocksServer() { thread_.join(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
  std::vector<std::string> replies_;
  std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

TEST(FromURL, Errors) {
  struct Case {
    std::string url, error;
  } cases[] = {
      {"", "proxy: invalid URL"},
      {"socks5://", "proxy: invalid URL"},
      {"ftp://proxy:21", "proxy: unknown scheme: ftp"},
      {"http://proxy:3128", "proxy: unknown scheme: http"},
      {"socks5://proxy:0", "proxy: invalid port in proxy:0"},
      {"socks5://proxy:70000", "proxy: invalid port in proxy:70000"},
      {"socks5://proxy:x", "proxy: invalid port in proxy:x"},
  };
  for (const auto& c : cases) {
    auto d = FromURL(c.url, GetDirectDialer());
    EXPECT_EQ(d.error(), c.error) << c.url;
  }
}

TEST(FromURL, DefaultPortAndAuth) {
  auto d = FromURL("socks5://alice:s%3Acret@proxy.example", GetDirectDialer());
  ASSERT_TRUE(d.ok()) << d.error();
  auto* s = dynamic_cast<Socks5Dialer*>(d->get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "proxy.example:1080");
}

class EnvGuard {
 public:
  using Vars = std::vector<std::pair<const char*, const char*>>;
  explicit EnvGuard(const Vars& vars) {
    for (const char* n : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(n);
    }
    for (auto [n, v] : vars) ::setenv(n, v, 1);
  }
  ~EnvGuard() {
    for (const char* n : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(n);
    }
  }
};

TEST(FromEnvironment, ChoosesTheFirstUsableVariable) {
  {
    EnvGuard env(EnvGuard::Vars{{"SOCKS_SERVER", "10.0.0.1:1081"}});
    const auto d = FromEnvironment();
    auto* s = dynamic_cast<Socks5Dialer*>(d.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), "10.0.0.1:1081");
  }
  {
    EnvGuard env(EnvGuard::Vars{{"ALL_PROXY", "http://proxy:3128"}});
    EXPECT_EQ(FromEnvironment(), GetDirectDialer());
  }
  {
    EnvGuard env(EnvGuard::Vars{{"ALL_PROXY", "http://proxy:3128"}, {"all_proxy", "socks5://p2"}});
    const auto d = FromEnvironment();
    auto* s = dynamic_cast<Socks5Dialer*>(d.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), "p2:1080");
  }
  {
    EnvGuard env(EnvGuard::Vars{{"ALL_PROXY", "socks5://p:1"}, {"no_proxy", "db1"}});
    EXPECT_NE(dynamic_cast<PerHost*>(FromEnvironment().get()), nullptr);
  }
  {
    EnvGuard env(EnvGuard::Vars{});
    EXPECT_EQ(FromEnvironment(), GetDirectDialer());
  }
}

TEST(PerHost, BypassList) {
  auto proxy = std::make_shared<Socks5Dialer>("p:1", ProxyAuth{}, GetDirectDialer());
  PerHost ph(proxy, GetDirectDialer());
  ph.AddFromString("10.0.0.0/8, *.internal., db1 ,192.168.1.5,,bad/99, fd00::/8");
  struct Case {
    std::string host;
    bool direct;
  } cases[] = {
      {"10.1.2.3", true},  {"a.internal", true}, {"internal", true},  {"db1", true},
      {"192.168.1.5", true}, {"fd00::1", true},  {"x.db1", false},    {"11.0.0.1", false},
      {"192.168.1.6", false}, {"internalx", false}, {"example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ph.DialerForHost(c.host) == GetDirectDialer().get(), c.direct) << c.host;
  }
}

std::string Roundtrip(int fd, const std::string& msg) {
  EXPECT_EQ(::write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  std::string got(msg.size(), '\0');
  size_t n = 0;
  while (n < got.size()) {
    ssize_t r = ::read(fd, got.data() + n, got.size() - n);
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  return got.substr(0, n);
}

TEST(Socks5, TunnelsThroughMicrosocks) {
  EchoServer echo;
  int port = FreePort();
  ChildProcess proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  ASSERT_TRUE(WaitForPort(port));
  Socks5Dialer d("127.0.0.1:" + std::to_string(port), {}, GetDirectDialer());
  for (std::string dest : {"127.0.0.1", "localhost"}) {
    auto conn = d.Dial("tcp", dest + ":" + std::to_string(echo.port()));
    ASSERT_TRUE(conn.ok()) << conn.error();
    EXPECT_EQ(Roundtrip(conn->get(), "hello " + dest), "hello " + dest);
  }
}

TEST(Socks5, UsernamePasswordWithMicrosocks) {
  EchoServer echo;
  int port = FreePort();
  ChildProcess proxy(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "pw"});
  ASSERT_TRUE(WaitForPort(port));
  std::string proxy_addr = "127.0.0.1:" + std::to_string(port);
  std::string dest = "127.0.0.1:" + std::to_string(echo.port());

  Socks5Dialer good(proxy_addr, {"alice", "pw"}, GetDirectDialer());
  auto conn = good.Dial("tcp", dest);
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(Roundtrip(conn->get(), "x"), "x");

  Socks5Dialer bad(proxy_addr, {"alice", "wrong"}, GetDirectDialer());
  EXPECT_EQ(bad.Dial("tcp", dest).error(),
            "proxy: SOCKS5 proxy at " + proxy_addr + " rejected username/password");

  Socks5Dialer none(proxy_addr, {}, GetDirectDialer());
  EXPECT_EQ(none.Dial("tcp", dest).error(),
            "proxy: SOCKS5 proxy at " + proxy_addr + " requires authentication");
}

TEST(Socks5, FailingProxyAnswers) {
  const std::string ok_greeting = Bytes({5, 0});
  struct Case {
    std::vector<std::string> replies;
    std::string error_tail;  // after "proxy: SOCKS5 proxy at <addr>" or the "failed to" forms
  } cases[] = {
      {{Bytes({4, 0})}, " has unexpected version 4"},
      {{Bytes({5, 255})}, " requires authentication"},
      {{Bytes({5, 2}), Bytes({1, 1})}, " rejected username/password"},
      {{ok_greeting, Bytes({5, 5, 0, 1})}, " failed to connect: connection refused"},
      {{ok_greeting, Bytes({5, 9, 0, 1})}, " failed to connect: unknown error"},
      {{ok_greeting, Bytes({5, 1, 0, 1})}, " failed to connect: general failure"},
  };
  for (const auto& c : cases) {
    ScriptedSocksServer server(c.replies);
    Socks5Dialer d(server.Addr(), {"u", "p"}, GetDirectDialer());
    EXPECT_EQ(d.Dial("tcp", "10.1.1.1:27017").error(),
              "proxy: SOCKS5 proxy at " + server.Addr() + c.error_tail);
  }
  {
    ScriptedSocksServer server({ok_greeting, Bytes({5, 0, 0, 7})});
    Socks5Dialer d(server.Addr(), {}, GetDirectDialer());
    EXPECT_EQ(d.Dial("tcp", "10.1.1.1:27017").error(),
              "proxy: got unknown address type 7 from SOCKS5 proxy at " + server.Addr());
  }
  {
    ScriptedSocksServer server({""});  // reads the greeting and closes
    Socks5Dialer d(server.Addr(), {}, GetDirectDialer());
    EXPECT_EQ(d.Dial("tcp", "10.1.1.1:27017").error(),
              "proxy: failed to read greeting from SOCKS5 proxy at " + server.Addr() + ": EOF");
  }
}

TEST(Socks5, RequestBytes) {
  // Greeting with and without auth (a 256-byte user is not offered), then a
  // CONNECT by name with the reply's domain-type bound address.
  std::string connect_reply = Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({0, 80});
  {
    ScriptedSocksServer server({Bytes({5, 0}), connect_reply});
    Socks5Dialer d(server.Addr(), {std::string(256, 'u'), "p"}, GetDirectDialer());
    ASSERT_TRUE(d.Dial("tcp", "db.example:27017").ok());
    auto got = server.Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Bytes({5, 1, 0}));
    EXPECT_EQ(got[1], Bytes({5, 1, 0, 3, 10}) + "db.example" + Bytes({0x69, 0x89}));
  }
  {
    ScriptedSocksServer server({Bytes({5, 0}), Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 1})});
    Socks5Dialer d(server.Addr(), {"u", "p"}, GetDirectDialer());
    ASSERT_TRUE(d.Dial("tcp", "[::1]:443").ok());
    auto got = server.Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Bytes({5, 2, 0, 2}));
    EXPECT_EQ(got[1], Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}));
  }
  Socks5Dialer d("127.0.0.1:1", {}, GetDirectDialer());
  EXPECT_EQ(d.Dial("udp", "a:1").error(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
}

}  // namespace
}  // namespace nb::net
