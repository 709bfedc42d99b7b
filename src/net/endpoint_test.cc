/*
 * Table tests for the endpoint texts: IP parsing and canonical printing, and the unspecified and
 * global-unicast kinds. They also cover GetBindStr's accepted forms and its rejections,
 * SplitHostAndPort's rules, and GetOrResolveBindStr against literals, localhost and names that
 * cannot resolve.
 */
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nb::net {
namespace {

TEST(Endpoint, IPText) {
  struct Case {
    const char* in;
    const char* want;  // "" when GetIP gives none
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"[10.0.0.1]", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},  // IPv4-mapped prints as IPv4
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"::", "::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first longest zero run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"fe80::1:0:0:0:0", "fe80:0:0:1::"},
      {"::102:304", "::102:304"},  // not written as an embedded IPv4 address
      {"1", ""},
      {"[::1", ""},
      {"010.0.0.1", ""},
      {"10.0.0.256", ""},
      {"fe80::1%eth0", ""},
      {"localhost", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetIPStr(c.in), c.want) << c.in;
    // An empty want doubles as the expectation that GetIP gives none.
    EXPECT_EQ(GetIP(c.in).has_value(), *c.want != '\0') << c.in;
  }
  // The mapped form written as IPv6 text still counts as IPv4, since Parse keeps the bytes
  // inet_pton gives.
  EXPECT_TRUE(GetIP("::ffff:1.2.3.4")->IsV4());
  struct Kind {
    const char* ip;
    bool unspecified, global;
  };
  const Kind kinds[] = {
      {"0.0.0.0", true, false},     {"::", true, false},
      {"10.0.0.5", false, true},    {"8.8.8.8", false, true},
      {"127.0.0.1", false, false},  {"169.254.1.1", false, false},
      {"224.0.0.1", false, false},  {"255.255.255.255", false, false},
      {"2001:db8::1", false, true}, {"::1", false, false},
      {"fe80::1", false, false},    {"ff02::1", false, false},
  };
  for (const Kind& k : kinds) {
    EXPECT_EQ(GetIP(k.ip)->IsUnspecified(), k.unspecified) << k.ip;
    EXPECT_EQ(GetIP(k.ip)->IsGlobalUnicast(), k.global) << k.ip;
  }
  EXPECT_FALSE(GetIP("::1.2.3.4")->IsV4());
}

TEST(Endpoint, BindStr) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Covers bracketed and unbracketed IPv6, bracketed and mapped IPv4 collapsing to a dotted quad,
  // the "0:port" shorthand, the port bounds 0 and 65535, and the length and colon rules that
  // reject the rest.
  const Case cases[] = {
      {"10.0.0.1:27017", "10.0.0.1:27017"},
      {"[::1]:27017", "[::1]:27017"},
      {"[::ffff:10.0.0.1]:27017", "10.0.0.1:27017"},
      {"[10.0.0.1]:27017", "10.0.0.1:27017"},
      {"0:27017", "[::]:27017"},
      {"0:1", "[::]:1"},
      {"::1:27017", "[::1]:27017"},
      {"fe80::a:b:27017", "[fe80::a:b]:27017"},  // the port is after the last colon
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},
      {"0.0.0.0:65536", ""},
      {"0.0.0.0:-1", ""},
      {"0.0.0.0:", ""},
      {"localhost:27017", ""},
      {"1.2.3:1", ""},  // one colon and an address part too short to be one
      {"[::1]27017", ""},
      {"[]:1", ""},
      {"[::1]:1]:2", ""},
      {"0:x", ""},
      {":1", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << c.in;
}

TEST(Endpoint, SplitHostAndPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // Unlike GetBindStr, host names pass here; "a:b:c" fails only on its port "c".
  const Case cases[] = {
      {"db.example:27017", true, "db.example", 27017},
      {"[::1]:5", true, "::1", 5},
      {"::1:5", true, "::1", 5},
      {"a:b:c", false, "", 0},
      {"host,x:1", false, "", 0},
      {"user@host:1", false, "", 0},
      {"host :1", false, "", 0},
      {"a!b:1", false, "", 0},
      {":1", false, "", 0},
      {"host:", false, "", 0},
      {"[]:1", false, "", 0},
      {"[[h]]:1", false, "", 0},
      {"h:70000", false, "", 0},
  };
  for (const Case& c : cases) {
    auto got = SplitHostAndPort(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got->first, c.host);
      EXPECT_EQ(got->second, c.port);
    }
  }
}

TEST(Endpoint, ResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("[::1]:27017"), std::vector<std::string>{"[::1]:27017"});
  // localhost may resolve to IPv4, IPv6 or both, so the test only requires the IPv4 endpoint to be
  // present and every result to be one of the two loopback endpoints.
  std::vector<std::string> local = GetOrResolveBindStr("localhost:27017");
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1:27017"), local.end());
  for (const std::string& e : local) {
    EXPECT_TRUE(e == "127.0.0.1:27017" || e == "[::1]:27017") << e;
  }
  EXPECT_TRUE(GetOrResolveBindStr("no-such-host.invalid:1").empty());
  // A text without a port fails SplitHostAndPort, so no lookup is made.
  EXPECT_TRUE(GetOrResolveBindStr("localhost").empty());
}

}  // namespace
}  // namespace nb::net
