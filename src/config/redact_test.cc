#include "config/redact.h"

#include <gtest/gtest.h>

namespace nb::config {
namespace {

TEST(RedactTest, PasswordsOfURLsAreReplaced) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"http://user:s3cret@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"socks5://u:p%40ss@10.0.0.1:1080/", "socks5://u:xxxxx@10.0.0.1:1080/"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},  // no password
      {"https://api.example:443/v1?x=a:b@c", "https://api.example:443/v1?x=a:b@c"},
      {"udp://a:1@h:1,unix://b:2@/run/x", "udp://a:xxxxx@h:1,unix://b:xxxxx@/run/x"},
      {"127.0.0.1:8125", "127.0.0.1:8125"},
      {"", ""},
      {"http://:pw@h", "http://:xxxxx@h"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURLPasswords(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace nb::config
