#include "host/bindings.h"

#include <gtest/gtest.h>

namespace nb::host {
namespace {

TEST(Bindings, Parse) {
  struct Case {
    const char* in;
    const char* want;  // String() of the result; nullptr for none
    bool ipv6;
  };
  // "0:27017" comes back as the IPv6 wildcard, so it needs IPv6. The unbracketed "::1:2" is
  // written back bracketed as "[::1]:2".
  const Case cases[] = {
      {"0.0.0.0:27017,[::]:27017", "0.0.0.0:27017,[::]:27017", true},
      {"10.0.0.1:27017", "10.0.0.1:27017", false},
      {"0:27017", "[::]:27017", true},
      {"HN=3f2a9c1b7d4e@(0.0.0.0:27017)", "HN=3f2a9c1b7d4e@(0.0.0.0:27017)", false},
      {"HN=3f2a9c1b7d4e@(0.0.0.0:1,::1:2)", "HN=3f2a9c1b7d4e@(0.0.0.0:1,[::1]:2)", true},
      {"HN=x@0.0.0.0:27017", nullptr, false},
      {"@(0.0.0.0:27017)", nullptr, false},
      {"HN=x@()", nullptr, false},
      {"HN=x@(0.0.0.0:1", nullptr, false},
      {"a@(b@(0.0.0.0:1))", nullptr, false},
      {"0.0.0.0:27017,", nullptr, false},
      {"localhost:27017", nullptr, false},  // a host name needs resolving
      {"", nullptr, false},
  };
  for (const Case& c : cases) {
    auto b = ParseBindings(c.in, false);
    // Presence is checked first so a nullptr want never reaches the text comparison.
    ASSERT_EQ(b.has_value(), c.want != nullptr) << c.in;
    if (!b) continue;
    EXPECT_EQ(b->String(), c.want);
    EXPECT_EQ(b->RequiresIPv6(), c.ipv6) << c.in;
  }
  auto resolved = ParseBindings("localhost:27017,10.0.0.1:1", true);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->bind.front(), "10.0.0.1:1");  // sorted
  EXPECT_EQ(resolved->bind[1], "127.0.0.1:27017");
  EXPECT_FALSE(ParseBindings("no-such-host.invalid:1", true).has_value());
}

TEST(Bindings, Contains) {
  auto b = [](const char* text) { return ParseBindings(text, false); };
  struct Case {
    std::optional<Bindings> have, want;
    bool contains;
  };
  // The reversed pair has equal sizes, so Contains compares whole texts and the order makes them
  // differ.
  const Case cases[] = {
      {b("HN=aaaaaaaaaaaa@(10.0.0.1:1,10.0.0.2:1,10.0.0.3:1)"), b("HN=aaaaaaaaaaaa@(10.0.0.2:1)"),
       true},
      {b("HN=aaaaaaaaaaaa@(10.0.0.1:1,10.0.0.2:1,10.0.0.3:1)"), b("HN=bbbbbbbbbbbb@(10.0.0.2:1)"),
       false},
      {b("HN=aaaaaaaaaaaa@(10.0.0.1:1,10.0.0.3:1)"), b("HN=aaaaaaaaaaaa@(10.0.0.2:1)"), false},
      {b("10.0.0.1:1,10.0.0.2:1"), b("10.0.0.1:1,10.0.0.2:1"), true},
      {b("10.0.0.1:1,10.0.0.2:1"), b("10.0.0.2:1,10.0.0.1:1"), false},  // same size: same text
      {b("10.0.0.1:1"), b("10.0.0.1:1,10.0.0.2:1"), false},
      {std::nullopt, std::nullopt, true},
      {std::nullopt, b("10.0.0.1:1"), false},
      {b("10.0.0.1:1"), std::nullopt, false},
  };
  for (const Case& c : cases) {
    // A missing binding prints as empty, so a failure message shows a blank side of " ~ ".
    EXPECT_EQ(BindingsContain(c.have, c.want), c.contains)
        << BindingsString(c.have) << " ~ " << BindingsString(c.want);
  }
}

}  // namespace
}  // namespace nb::host
