/*
 * Checks the derived-settings rules with tables and direct calls. The parsers that log are run
 * with standard error captured, so their warnings and info lines can be matched as text.
 */
#include "shell/derived_settings.h"

#include <gtest/gtest.h>

namespace nb::shell {
namespace {

// Each case passes (sample, important) and expects the pair after clamping. The failure message
// names the input pair.
TEST(DerivedSettingsTest, SampleLengths) {
  struct Case {
    int64_t sample, important, want_sample, want_important;
  } cases[] = {
      {0, 100, 63488, 63488},       // 0 means the largest, which then lifts the other
      {4096, 1000, 4096, 4096},     // the important length is at least the ordinary one
      {4096, 16384, 4096, 16384},   // defaults stay
      {-5, 70000, 63488, 63488},    // out of range on both sides
      {63488, 63489, 63488, 63488},
  };
  for (const auto& c : cases) {
    int64_t s = c.sample, i = c.important;
    ClampSampleLengths(s, i);
    EXPECT_EQ(s, c.want_sample) << c.sample << "," << c.important;
    EXPECT_EQ(i, c.want_important) << c.sample << "," << c.important;
  }
}

TEST(DerivedSettingsTest, CaptureModes) {
  EXPECT_EQ(*ParseCaptureMode("sync"), kCaptureSync);
  EXPECT_EQ(*ParseCaptureMode("ASYNC"), kCaptureAsync);
  EXPECT_EQ(*ParseCaptureMode("Auto"), kCaptureAuto);
  EXPECT_EQ(ParseCaptureMode("fast").error(), "Unknown capture mode");
  EXPECT_FALSE(ParseCaptureMode("").ok());
}

// Exponent 63 is the largest shift; 64 must give 0 rather than an undefined shift.
TEST(DerivedSettingsTest, SubsampleScale) {
  EXPECT_EQ(SubsampleScale(true, 3), 8u);
  EXPECT_EQ(SubsampleScale(false, 3), 1u);
  EXPECT_EQ(SubsampleScale(true, 63), uint64_t{1} << 63);
  EXPECT_EQ(SubsampleScale(true, 64), 0u);
}

TEST(DerivedSettingsTest, DebugQueries) {
  testing::internal::CaptureStderr();
  // Trace: "12" decimal; "00000000000000ff" is 255 as 16 hex digits. "abc" and "ff" are hex too
  // short; "0" is zero in both bases. The double blank gives an empty, silently skipped item, and
  // "ffffffffffffffff" is the largest 16-digit hex value.
  auto ids = ParseDebugQueries("12 00000000000000ff abc  ff 0 ffffffffffffffff");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids, (std::vector<uint64_t>{12, 255, 0xffffffffffffffffULL}));
  // abc, ff (hexadecimal needs 16 digits) and 0 are skipped with a warning each.
  EXPECT_NE(log.find("parsing error for [abc]"), std::string::npos) << log;
  EXPECT_NE(log.find("parsing error for [ff]"), std::string::npos) << log;
  EXPECT_NE(log.find("parsing error for [0]"), std::string::npos) << log;
  EXPECT_NE(log.find("debugQueries(12 00000000000000ff abc  ff 0 ffffffffffffffff)"),
            std::string::npos);

  testing::internal::CaptureStderr();
  // "zz" fails both parses, so the hex error text appears in the warning.
  EXPECT_TRUE(ParseDebugQueries("zz").empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[zz]: strconv.ParseUint: parsing \"zz\": invalid syntax"),
            std::string::npos);
  // Commas do not separate.
  testing::internal::CaptureStderr();
  // "1,2" is one item; the comma makes both parses invalid syntax, so nothing is kept.
  EXPECT_TRUE(ParseDebugQueries("1,2").empty());
  testing::internal::GetCapturedStderr();
}

TEST(DerivedSettingsTest, TagMetrics) {
  config::StringSlice none, deny{{"uuid"}}, all{{"db", "user", "origin"}};
  // An empty allowlist turns every tag off whatever the denylist holds.
  auto t = ChooseTagMetrics(none, deny);
  EXPECT_TRUE(t.disable_db && t.disable_user && t.disable_caller);
  t = ChooseTagMetrics(all, deny);
  EXPECT_FALSE(t.disable_db || t.disable_user || t.disable_caller);
  // "user" is in both lists, and the denylist wins for it alone.
  t = ChooseTagMetrics(all, config::StringSlice({"uuid", "user"}));
  EXPECT_FALSE(t.disable_db);
  EXPECT_TRUE(t.disable_user);
  EXPECT_FALSE(t.disable_caller);
}

TEST(DerivedSettingsTest, InterfaceBindings) {
  std::vector<std::pair<std::string, bool>> asked;
  // Records each call so the test can show that invalid items never reach the lister. With v6 on
  // it also returns a duplicate address.
  DeviceIpLister lister = [&](const std::string& re, bool v6) {
    asked.emplace_back(re, v6);
    if (re == "eth.*") {
      return v6 ? std::vector<std::string>{"10.0.0.5", "2001:db8::5", "10.0.0.5"}
                : std::vector<std::string>{"10.0.0.5"};
    }
    return std::vector<std::string>{};
  };
  testing::internal::CaptureStderr();
  // "bad", ":1", "x:" and the three lo ports are invalid. Only the two eth.* items reach the
  // lister, the second after trimming " eth.* " and " 27018".
  auto got = ParseIfaceBinding("eth.*:27017, eth.* : 27018,bad,:1,x:,lo:0,lo:65535,lo:70000",
                               true, lister);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.5:27017", "[2001:db8::5]:27017",
                                           "10.0.0.5:27018", "[2001:db8::5]:27018"}));
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"eth.*", true}, {"eth.*", true}}));
  // Any invalid item switches the closing line to a warning that still lists the result.
  EXPECT_NE(log.find("[WARN]"), std::string::npos);
  EXPECT_NE(log.find("parseIfaceBinding: invalid interface/port in \"eth.*:27017, eth.* : "
                     "27018,bad,:1,x:,lo:0,lo:65535,lo:70000\"; result=[10.0.0.5:27017 "
                     "[2001:db8::5]:27017 10.0.0.5:27018 [2001:db8::5]:27018]"),
            std::string::npos)
      << log;

  testing::internal::CaptureStderr();
  // With v6 off and no invalid items, the closing line is logged at info level instead of as a
  // warning.
  EXPECT_EQ(ParseIfaceBinding("eth.*:27017", false, lister),
            (std::vector<std::string>{"10.0.0.5:27017"}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[INFO] pid[") ,
            std::string::npos);
}

}  // namespace
}  // namespace nb::shell
