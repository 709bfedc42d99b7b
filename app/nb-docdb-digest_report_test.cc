/*
 * Checks the report's parts: HTML escaping, latency bucket bounds, axis ticks and log decades, the
 * timeline SVG for short and long captures, and that a whole page escapes text from the traffic
 * and loads nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "nb-docdb-digest_html.h"
#include "nb-docdb-digest_latency_buckets.h"
#include "nb-docdb-digest_report_data.h"
#include "nb-docdb-digest_svg_charts.h"

namespace nb::digest_tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Counts matches of `what`, overlapping ones included, since each search resumes one past the
// previous match's start.
size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Markup characters and quotes become entities, tab, newline and carriage return stay, other
// controls and DEL become kBad, and valid multi-byte sequences pass; each byte of a rejected
// sequence becomes one kBad of its own.
TEST(HtmlEscape, MarkupQuotesControlsAndBadUtf8) {
  const std::string kBad = "\xEF\xBF\xBD";
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {R"(a"b'c&d)", "a&quot;b&#39;c&amp;d"},
      {"tab\tline\ncr\r", "tab\tline\ncr\r"},
      {std::string("nul\0bell\x07", 9), "nul" + kBad + "bell" + kBad},
      {"del\x7f", "del" + kBad},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", kBad},
      {"\xC0\xAF", kBad + kBad},                        // overlong '/'
      {"\xED\xA0\x80", kBad + kBad + kBad},             // a surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"\xE2\x82", kBad + kBad},                        // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlEscape(c.in), c.want) << c.in;
}

// Bounds go 1, 2, 5 per decade from 10 us at bucket 1: 20 us is 2, 50 us is 3, 1 ms is 7, 1 s is
// 16, and from 10 s on everything falls in the last bucket, 19.
TEST(LatencyBuckets, LogScaleBounds) {
  const struct {
    int64_t ns;
    size_t bucket;
  } cases[] = {
      {0, 0},           {9999, 0},        {10000, 1},        {19999, 1},     {20000, 2},
      {50000, 3},       {100000, 4},      {999999, 6},       {1000000, 7},   {999999999, 15},
      {1000000000, 16}, {9999999999, 18}, {10000000000, 19}, {INT64_MAX, 19}};
  for (const auto& c : cases) EXPECT_EQ(LatencyBuckets::Of(c.ns), c.bucket) << c.ns;
  EXPECT_EQ(LatencyBuckets::BoundText(1), "10 us");
  EXPECT_EQ(LatencyBuckets::BoundText(6), "500 us");
  EXPECT_EQ(LatencyBuckets::BoundText(7), "1 ms");
  EXPECT_EQ(LatencyBuckets::BoundText(16), "1 s");
  EXPECT_EQ(LatencyBuckets::BoundText(19), "10 s");
}

TEST(NiceTicks, RoundSteps) {
  using V = std::vector<double>;
  // A zero maximum is drawn as 1: 1/4 gives steps of 0.25, and whole counts round the step up to
  // 1.
  EXPECT_EQ(NiceTicks(0, 4, false), (V{0, 0.25, 0.5, 0.75, 1}));
  EXPECT_EQ(NiceTicks(0, 4, true), (V{0, 1}));
  EXPECT_EQ(NiceTicks(3, 4, true), (V{0, 1, 2, 3}));
  // 7/4 = 1.75 rounds up to a step of 2, and the ticks run on to 8, the first that reaches 7.
  EXPECT_EQ(NiceTicks(7, 4, false), (V{0, 2, 4, 6, 8}));
  // 100/4 = 25 is taken as 2.5 times 10.
  EXPECT_EQ(NiceTicks(100, 4, true), (V{0, 25, 50, 75, 100}));
  // 0.003/4 = 0.00075 rounds up to a step of 0.001.
  EXPECT_EQ(NiceTicks(0.003, 4, false), (V{0, 0.001, 0.002, 0.003}));
}

TEST(LogDecades, PowersOfTenAroundTheValues) {
  using P = std::pair<int, int>;
  // The range widens to whole powers of ten: 0.05 goes down to 10^-2, 1800 up to 10^4.
  EXPECT_EQ(LogDecades(0.05, 1800), (P{-2, 4}));
  EXPECT_EQ(LogDecades(0.1, 1000), (P{-1, 3}));
  EXPECT_EQ(LogDecades(2, 3), (P{0, 1}));
  // Equal powers of ten still get one decade: hi is widened to lo + 1.
  EXPECT_EQ(LogDecades(10, 10), (P{1, 2}));
  // Without a positive value the fallback range is returned.
  EXPECT_EQ(LogDecades(0, 0), (P{-1, 0}));
}

// Five seconds, the middle one idle.
std::vector<ReportData::Second> FiveSeconds() {
  // Each entry is the second, operations, p99 in microseconds and errors.
  return {{100, 3, 1500, 0}, {101, 4, 2500, 1}, {102, 0, 0, 0}, {103, 2, 900, 0}, {104, 1, 800, 2}};
}

TEST(TimelineSvg, OnePointPerSecondAndGapsInP99) {
  Html h;
  TimelineSvg(h, FiveSeconds());
  const std::string svg = h.str();
  EXPECT_THAT(svg, HasSubstr("data-seconds=\"5\""));
  // Operations: one line through every second, idle ones at zero.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"(<polyline class="series ops"[^>]*>)")));
  EXPECT_THAT(m.str(), HasSubstr("data-points=\"5\""));
  // p99: the idle second breaks the line in two.
  EXPECT_EQ(Count(svg, "class=\"series p99\""), 2u);
  // p99 lines through seconds 100 to 101 and 103 to 104, broken at idle 102.
  EXPECT_EQ(Count(svg, "data-series=\"p99\" data-points=\"2\""), 2u);
  // Errors: one bar per second with errors.
  EXPECT_EQ(Count(svg, "class=\"bar errors\""), 2u);
  // A tooltip per second, labelled axes with units.
  EXPECT_EQ(Count(svg, "<title>"), 5u);
  // Second 101 is 00:01:41, and 2500 us gives 2.500 ms.
  EXPECT_THAT(svg, HasSubstr("00:01:41 UTC: 4 operations, p99 2.500 ms, 1 errors"));
  for (const char* label : {"operations/s", "p99 latency (ms", "errors/s", "time (UTC)"}) {
    EXPECT_THAT(svg, HasSubstr(label));
  }
}

TEST(TimelineSvg, LongCapturesInGroupsOfSeconds) {
  EXPECT_EQ(TimelineGroup(1), 1u);
  EXPECT_EQ(TimelineGroup(3600), 1u);
  EXPECT_EQ(TimelineGroup(3601), 2u);
  // The group is ceil(seconds / 3600): 86400 seconds give 24.
  EXPECT_EQ(TimelineGroup(86400), 24u);
  // Two hours from 00:00:00: 3600 points of two seconds each.
  std::vector<ReportData::Second> seconds;
  for (uint32_t s = 0; s < 7200; ++s) seconds.push_back({s, 1, 0, 0});
  // Seconds 10 and 11 form one point: (5+3)/2 = 4.0 operations/s, the worst p99 4000 us = 4.000
  // ms, and (1+0)/2 = 0.5 errors/s.
  seconds[10] = {10, 5, 2000, 1};  // a group of 10 and 11
  seconds[11] = {11, 3, 4000, 0};
  Html h;
  TimelineSvg(h, seconds);
  const std::string svg = h.str();
  EXPECT_THAT(svg, HasSubstr("data-seconds=\"7200\" data-seconds-per-point=\"2\""));
  EXPECT_THAT(svg, HasSubstr("data-series=\"ops\" data-points=\"3600\""));
  EXPECT_THAT(svg, HasSubstr("one point per 2 seconds"));
  // Mean operations and errors per second, the worst second's p99.
  EXPECT_THAT(
      svg, HasSubstr("<title>01-01 00:00:10–01-01 00:00:11 UTC: 4.0 operations/s, p99 4.000 ms in "
                     "the worst second, 0.5 errors/s</title>"));
  // A time label at each 15 minutes, on the group that holds the mark.
  for (const char* label : {">00:00<", ">00:15<", ">01:45<"}) {
    EXPECT_THAT(svg, HasSubstr(label));
  }
  // For 7200 seconds the step is 900 (7200/600 = 12 labels would be too many), so the labels fall
  // at 0, 900, … 6300 seconds: eight, the last at 01:45.
  EXPECT_EQ(Count(svg, "class=\"tick x\""), 8u);
}

TEST(ReportPage, EscapesEveryTextFromTheTraffic) {
  const std::string evil = "</code><script>alert(1)</script><img src=x onerror=alert(2)>\"'";
  ReportData d;
  d.source = "file " + evil;
  d.bindings = "127.0.0.1:27017";
  // 100 s to 104.5 s: the span of the five seconds of FiveSeconds.
  d.first_ns = 100000000000;
  d.last_ns = 104500000000;
  d.timeline = FiveSeconds();
  ReportData::Digest g;
  g.digest = evil;
  g.sample = evil;
  g.count = 1;
  g.latency.Add(30000);
  d.digests.push_back(g);
  d.digests_total = 1;
  d.error_codes.push_back({evil, 1, 1, evil});
  d.clients.push_back({evil, 1, 1, 0, 1});
  d.users.push_back({evil, 1, 1, 0, 0});
  d.slowest.push_back({100000000000, 1, evil, evil, evil, evil, evil, evil, evil});
  d.decode_problems[evil] = 1;
  const std::string page = ReportPage(d);
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("<img")));
  // The hostile text fills the source, digest, sample, codes, parties, slowest operation and
  // decode problems, so it must show up escaped in many places.
  EXPECT_GE(Count(page, "&lt;script&gt;alert(1)&lt;/script&gt;"), 14u);
  // Self-contained: nothing the browser would fetch.
  for (const char* fetch : {"src=\"", "href=\"", "url(", "@import"}) {
    EXPECT_THAT(page, Not(HasSubstr(fetch))) << fetch;
  }
}

}  // namespace
}  // namespace nb::digest_tool
