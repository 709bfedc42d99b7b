// Expected texts were produced by Go 1.19 (time.Duration.String,
// time.ParseDuration, strconv.FormatFloat, strconv.Quote, fmt %v), whose
// forms these helpers reproduce.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/go_duration.h"
#include "base/go_float.h"
#include "base/go_list.h"
#include "base/go_quote.h"

namespace nb::base {
namespace {

using std::chrono::nanoseconds;

// Each case must format to its text, and that text must parse back to the same count. The cases
// cover the unit changes at 1µs, 1ms and 1s, trimmed fractions and both int64 extremes.
// 360000000000001 ns is 100 h plus 1 ns, so the zero minutes stay and all nine fraction digits
// print.
TEST(GoDuration, FormatsAndReadsBack) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {999999, "999.999\xc2\xb5s"},
      {1000000, "1ms"},
      {1001000, "1.001ms"},
      {250000000, "250ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {90000000000, "1m30s"},
      {61005000000, "1m1.005s"},
      {3600000000000, "1h0m0s"},
      {9900000000000, "2h45m0s"},
      {360000000000001, "100h0m0.000000001s"},
      {-1500000000, "-1.5s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  // The min case parses back only because ParseDuration accepts a magnitude of 2^63 when the sign
  // is negative.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error();
    EXPECT_EQ(back->count(), c.ns) << c.text;
  }
}

// An empty error means the input must parse to ns; otherwise the whole message, quoting included,
// must match.
TEST(GoDuration, Parses) {
  struct Case {
    std::string_view in;
    int64_t ns;
    std::string_view error;  // empty: parses
  };
  // Fractions are truncated: 0.1ns gives 0, and 0.3333333333333333333h gives 20 minutes exactly.
  // 2562047h47m16.854775808s is one past the int64 maximum. In the doubled min case the running
  // total already reaches 2^63, so adding more fails. A unit runs up to the next digit or point,
  // which is why "h-" and "s " are reported as units.
  const Case cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"300ms", 300000000, ""},
      {"-1.5h", -5400000000000, ""},
      {"2h45m", 9900000000000, ""},
      {"+5s", 5000000000, ""},
      {"1.000000001s", 1000000001, ""},
      {".5s", 500000000, ""},
      {"5.s", 5000000000, ""},
      {"1us", 1000, ""},
      {"1\xc2\xb5s", 1000, ""},  // micro sign
      {"1\xce\xbcs", 1000, ""},  // Greek mu
      {"100m", 6000000000000, ""},
      {"0.1ns", 0, ""},
      {"1.0000000000000000000000001s", 1000000000, ""},  // fraction digits beyond range
      {"0.3333333333333333333h", 1200000000000, ""},
      {"9223372036854775807ns", 9223372036854775807, ""},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min(), ""},
      {"2562047h47m16.854775808s", 0, "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9223372036854775808ns", 0, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", 0, "time: invalid duration \"3000000h\""},
      {"-9223372036854775808ns9223372036854775808ns", 0,
       "time: invalid duration \"-9223372036854775808ns9223372036854775808ns\""},
      {"", 0, "time: invalid duration \"\""},
      {"-", 0, "time: invalid duration \"-\""},
      {"s", 0, "time: invalid duration \"s\""},
      {".s", 0, "time: invalid duration \".s\""},
      {"1.s.", 0, "time: invalid duration \"1.s.\""},
      {" 1s", 0, "time: invalid duration \" 1s\""},
      {"\x80s", 0, "time: invalid duration \"\\x80s\""},
      {"1", 0, "time: missing unit in duration \"1\""},
      {"1x", 0, "time: unknown unit \"x\" in duration \"1x\""},
      {"1h-1m", 0, "time: unknown unit \"h-\" in duration \"1h-1m\""},
      {"1e3s", 0, "time: unknown unit \"e\" in duration \"1e3s\""},
      {"1s ", 0, "time: unknown unit \"s \" in duration \"1s \""},
      {"1\"s", 0, "time: unknown unit \"\\\"s\" in duration \"1\\\"s\""},
      {"5\xc3\xa9", 0, "time: unknown unit \"\\xc3\\xa9\" in duration \"5\\xc3\\xa9\""},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
      EXPECT_EQ(got->count(), c.ns) << c.in;
    } else {
      EXPECT_EQ(got.error(), c.error) << c.in;
    }
  }
}

// Each value is checked in both layouts. g switches to exponent form below 1e-04 and from 1e+06
// on, and f never does. f first tries whole-number scaling for values with at most 8 decimals,
// such as 12345.678, and falls back to shortest digits for values like 1.0/3, 5e-324 or 1e+21.
// -0.0 keeps its sign.
TEST(GoFloat, ShortestForms) {
  struct Case {
    double v;
    std::string g;
    std::string f;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {-1, "-1", "-1"},
      {1.5, "1.5", "1.5"},
      {0.1, "0.1", "0.1"},
      {0.3, "0.3", "0.3"},
      {0.0001, "0.0001", "0.0001"},
      {0.000123, "0.000123", "0.000123"},
      {1e-05, "1e-05", "0.00001"},
      {1e-07, "1e-07", "0.0000001"},
      {2.5e-08, "2.5e-08", "0.000000025"},
      {100, "100", "100"},
      {12345.678, "12345.678", "12345.678"},
      {123456, "123456", "123456"},
      {123456.7, "123456.7", "123456.7"},
      {999999, "999999", "999999"},
      {1e+06, "1e+06", "1000000"},
      {1234567, "1.234567e+06", "1234567"},
      {123456789, "1.23456789e+08", "123456789"},
      {1e+15, "1e+15", "1000000000000000"},
      {1e+21, "1e+21", "1000000000000000000000"},
      {3.141592653589793, "3.141592653589793", "3.141592653589793"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {2.0 / 31, "0.06451612903225806", "0.06451612903225806"},
      {1e+100, "1e+100", "1" + std::string(100, '0')},
      {5e-324, "5e-324", "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e+308, "1.7976931348623157e+308",
       "17976931348623157" + std::string(292, '0')},
      {inf, "+Inf", "+Inf"},
      {-inf, "-Inf", "-Inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloatG(c.v), c.g);
    EXPECT_EQ(FormatFloatF(c.v), c.f);
  }
}

TEST(GoQuote, EscapesLikePercentQ) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The literal is split before "b" because a \x escape would otherwise swallow the hex digit b.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"'`", R"("'`")"},
      {"tab\there", R"("tab\there")"},
      {"\a\b\f\r\v\n", R"("\a\b\f\r\v\n")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},                          // printable: kept
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // CJK
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // emoji
      {"\xcc\x80", "\"\xcc\x80\""},                                  // combining mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // an encoded U+FFFD
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                               // format character
      {"\xd8\x9c", R"("\u061c")"},
      {"\xcd\xb8", R"("\u0378")"},  // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xff", R"("\xff")"},  // invalid bytes
      {"\xc3", R"("\xc3")"},  // cut short
      {"a\xe6\x97"
       "b",
       R"("a\xe6\x97b")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

// Items are joined by single spaces and not escaped, so an empty item still adds its separator.
// {"a b", "", "c"} gives two spaces before c, and a list of one empty item prints like an empty
// list.
TEST(GoList, PrintsLikePercentV) {
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::string>{""}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::string_view>{"a b", "", "c"}), "[a b  c]");
}

}  // namespace
}  // namespace nb::base
