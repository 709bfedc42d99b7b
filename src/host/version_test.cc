/*
 * Table tests for strict and generic parsing: canonical text, part counts, the four-digit limit
 * and where the generic parser cuts. Further tests cover ordering by number and the padding
 * widths.
 */
#include "host/version.h"

#include <gtest/gtest.h>

namespace nb::host {
namespace {

TEST(Version, Parse) {
  struct Case {
    const char* in;
    bool generic;
    const char* want;  // the text form, or the error
  };
  const Case cases[] = {
      {"1.2.3", false, "1.2.3"},
      {"01.002.9999", false, "1.2.9999"},
      {"1.2", false, "invalid version string '1.2'"},
      {"1.2.3.4", false, "invalid version string '1.2.3.4'"},
      {"1.2.10000", false, "invalid version string '1.2.10000'"},
      {"1.-2.3", false, "invalid version string '1.-2.3'"},
      {"1..3", false, "invalid version string '1..3'"},
      {"5.4.0-42-generic", true, "5.4.0"},
      {"5.10.0-21-amd64", true, "5.10.0"},
      {"4.19", true, "4.19.0"},
      {"6", true, "6.0.0"},
      {"3.10.0.957.el7", true, "3.10.0"},
      {"", true, "invalid version string ''"},
      {"v5.4", true, "invalid version string ''"},
      {"5..4-x", true, "invalid version string '5..4'"},
      {"12345.1", true, "invalid version string '12345.1'"},
  };
  for (const Case& c : cases) {
    auto v = c.generic ? Version::NewGeneric(c.in) : Version::New(c.in);
    EXPECT_EQ(v.ok() ? v->String() : v.error(), c.want) << c.in;
  }
}

TEST(Version, CompareByNumber) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"4.19.0", "4.9.0", 1},
      {"3.0.0", "3.0.0", 0},
      {"2.6.32", "3.0.0", -1},
      {"10.0.0", "9.99.99", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(*Version::New(c.a), *Version::New(c.b)), c.want) << c.a << " " << c.b;
  }
  EXPECT_EQ(Version::New("4.19.7")->Padded(), "0004.0019.0007");
  EXPECT_EQ(Version::New("4.19.7")->Padded(2), "04.19.07");
  // A width below 1 falls back to four digits.
  EXPECT_EQ(Version::New("4.19.7")->Padded(0), "0004.0019.0007");
}

}  // namespace
}  // namespace nb::host
