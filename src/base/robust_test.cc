#include "base/robust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/go_time.h"

namespace nb::base {
namespace {

using namespace std::chrono_literals;
using TimePoint = FailureRate::TimePoint;

struct Outcome {
  int gave_up_at = 0;  // 1-based failure number; 0: never
  double average = 0;
};

// Feeds failures at the given times (ms after the start of the run).
Outcome Simulate(RunOptions options, const std::vector<int64_t>& at_ms) {
  TimePoint start(1'700'000'000s);
  FailureRate rate(FillDefaults(options), start);
  Outcome out;
  for (int64_t ms : at_ms) {
    if (rate.Fail(start + std::chrono::milliseconds(ms))) {
      out.gave_up_at = rate.failures();
      break;
    }
  }
  out.average = rate.average();
  return out;
}

std::vector<int64_t> Every(int64_t step_ms, int n, int64_t from_ms = 0) {
  std::vector<int64_t> v;
  for (int i = 1; i <= n; ++i) v.push_back(from_ms + step_ms * i);
  return v;
}

std::vector<int64_t> Concat(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FailureRate, GivesUpOnlyWhenTheRateStaysAboveTheLimitForTheTimeout) {
  const RunOptions agent{.RateLimit = 1, .Timeout = 5s};  // the agent's defaults
  struct Case {
    const char* what;
    RunOptions options;
    std::vector<int64_t> at_ms;
    int gave_up_at;
  };
  const Case cases[] = {
      {"one failure every 10 s runs for ever", agent, Every(10'000, 1000), 0},
      // The first ten count as 0 however fast; the 11th (1.1 s) goes above
      // the limit; 6.1 s is the first failure 5 s after it.
      {"10 per second", agent, Every(100, 200), 61},
      {"10 per second for a little under the time-out", agent, Every(100, 60), 0},
      {"ten fast failures alone are never too fast", agent, Every(1, 10), 0},
      // ...but their mean starts the average: the 11th, 10 s later, is above
      // the limit, and so is the 12th another 10 s on.
      {"the warm-up mean carries forward", agent, Concat(Every(1, 10), Every(10'000, 5, 10)), 12},
      // 2 per second goes above the limit at 5.5 s; slower failures bring the
      // average back within it at 11.5 s (the 14th), so the burst from 11.6 s
      // gets a time-out of its own and gives up at 16.6 s, not at once.
      {"falling back within the limit starts the time-out over", agent,
       Concat(Concat(Every(500, 11), Every(2'000, 3, 5'500)), Every(100, 80, 11'500)), 65},
      {"the rate limit scales the rule", RunOptions{.RateLimit = 20, .Timeout = 5s},
       Every(100, 200), 0},
      // Timeout 30 s: the simple average, set by the very first failure.
      {"simple average: 2 per second", RunOptions{.RateLimit = 1, .Timeout = 30s}, Every(500, 200),
       61},
      {"zero options mean rate 1 and 1 s", RunOptions{}, Every(100, 200), 21},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Simulate(c.options, c.at_ms).gave_up_at, c.gave_up_at) << c.what;
  }
}

TEST(FailureRate, Averages) {
  // Simple form: the first value becomes the average.
  EXPECT_DOUBLE_EQ(Simulate({.Timeout = 30s}, {500}).average, 2);
  EXPECT_DOUBLE_EQ(Simulate({.Timeout = 30s}, {500, 1500}).average, 2.0 / 31 * 1 + 29.0 / 31 * 2);
  // Variable form, decay 1/3 for 5 s: 0 during the warm-up, then the mean
  // of the first ten carried forward.
  EXPECT_EQ(Simulate({.Timeout = 5s}, Every(100, 10)).average, 0);
  EXPECT_DOUBLE_EQ(Simulate({.Timeout = 5s}, Concat(Every(100, 10), {1500})).average,
                   10 * (2.0 / 3) + 2 * (1.0 / 3));
  // Two failures at the same instant add nothing.
  EXPECT_DOUBLE_EQ(Simulate({.Timeout = 30s}, {500, 500}).average, 2);
}

TEST(FailureRate, SameInstantKeepsTheFlags) {
  // Above the limit from 1.1 s; a failure exactly at 6.1 s would give up,
  // but failures at the same instant as the last one never change anything.
  std::vector<int64_t> at = Every(100, 60);
  at.push_back(6'000);
  EXPECT_EQ(Simulate({.RateLimit = 1, .Timeout = 5s}, at).gave_up_at, 0);
}

TEST(Run, ReturnsTheFailureCountAfterANormalReturn) {
  std::vector<std::string> reports;
  int calls = 0;
  int tolerated = base::Run(
      [&] {
        ++calls;
        if (calls == 1) throw std::runtime_error("boom");
        if (calls == 2) throw 42;
        if (calls == 3) throw std::out_of_range("index");
      },
      {.PrintStack = true, .Logger = [&](std::string_view r) { reports.emplace_back(r); }});
  EXPECT_EQ(tolerated, 3);
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].rfind("[robustly] boom\n", 0), 0u) << reports[0];
  EXPECT_EQ(reports[1].rfind("[robustly] unknown exception\n", 0), 0u) << reports[1];
  EXPECT_EQ(reports[2].rfind("[robustly] index\n", 0), 0u) << reports[2];
  EXPECT_GT(reports[0].size(), std::string("[robustly] boom\n").size());  // a stack follows
}

TEST(Run, ReportsNothingWithoutPrintStack) {
  int calls = 0;
  int reports = 0;
  EXPECT_EQ(base::Run(
                [&] {
                  if (++calls < 3) throw std::runtime_error("x");
                },
                {.Logger = [&](std::string_view) { ++reports; }}),
            2);
  EXPECT_EQ(reports, 0);
}

TEST(RunDeathTest, GivingUpEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)base::Run([] { throw std::runtime_error("always"); },
                               {.RateLimit = 1, .Timeout = 1ms, .RetryDelay = 100us}),
               R"(giving up after [0-9]+ errors at [0-9.]+/sec since [0-9]{4}-[0-9]{2}-[0-9]{2} )");
}

TEST(GoRobust, RunsWithTheAgentOptionsOnItsOwnThread) {
  std::vector<std::string> reports;
  SetAgentRunOptions(
      {.RateLimit = 1, .Timeout = 5s, .PrintStack = true, .Logger = [&](std::string_view r) {
         reports.emplace_back(r);
       }});
  EXPECT_EQ(AgentRunOptions().Timeout, 5s);
  int calls = 0;
  {
    std::jthread t = GoRobust("robust-test", [&] {
      if (++calls < 3) throw std::runtime_error("again");
    });
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(reports.size(), 2u);
  SetAgentRunOptions({});
}

TEST(FormatTime, LikeTheDefaultTimeText) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  using std::chrono::system_clock;
  EXPECT_EQ(FormatTime(system_clock::time_point(1'700'000'000s)), "2023-11-14 22:13:20 +0000 UTC");
  EXPECT_EQ(FormatTime(system_clock::time_point(1'700'000'000'500ms)),
            "2023-11-14 22:13:20.5 +0000 UTC");
  EXPECT_EQ(FormatTime(system_clock::time_point(1'700'000'000'000'001us)),
            "2023-11-14 22:13:20.000001 +0000 UTC");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace nb::base
