/*
 * Drives Checkin against a local test HTTP server and a settable clock, covering the sha rule, the
 * check-in body and its outcomes, the check-in time window and seed, the loop's tick skipping, and
 * the event bodies.
 */
#include "reporting/checkin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "delivery/testing_http_server.h"
#include "tick/testing_clock.h"

namespace nb::reporting {
namespace {

using std::chrono::seconds;

// Half a minute past a whole minute, so NextCheckinTime has to round up to the next minute.
constexpr base::Ts k120030 = 1'700'000'000 / 60 * 60 + 30;  // hh:mm:30 of some minute

class CheckinTest : public ::testing::Test {
 protected:
  std::shared_ptr<tick::TestingClock> clock_ =
      std::make_shared<tick::TestingClock>(tick::TimePoint(seconds(k120030)));
  status::TaskStatusTable table_;
  delivery::TestingHttpServer server_;
  delivery::ApiClient api_{server_.BaseUri(), "tok"};
  // Declared after clock_ and table_, so both exist when it is built; api_ likewise follows
  // server_, whose BaseUri it needs.
  Checkin checkin_{clock_, table_};
};

TEST_F(CheckinTest, ShaIsTheLastWordOfTheBuildVersion) {
  struct Case {
    std::string build, sha;
  } cases[] = {{"1.8.429 build abc123", "abc123"}, {"", ""}, {"1.8.429", ""}, {" abc", ""}};
  for (const auto& c : cases) {
    checkin_.Setup("a", "1.8.429", c.build, &api_);
    EXPECT_EQ(checkin_.Header().sha, c.sha) << c.build;
  }
}

TEST_F(CheckinTest, SendCarriesHeaderAndTaskTable) {
  checkin_.Setup("nb-docdb-query", "1.8.429", "1.8.429 build abc", &api_);
  table_.Update("Pcap", "OK", "");
  // Setup read the clock at k120030, so started stays there while Send restamps ts five seconds
  // later.
  clock_->Set(tick::TimePoint(seconds(k120030 + 5)));
  EXPECT_EQ(checkin_.Send(7), CheckinOutcome::kOk);
  auto reqs = server_.WaitFor(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v2/hosts/7/agents/nb-docdb-query/checkin");
  auto body = nlohmann::json::parse(reqs[0].Decoded());
  EXPECT_EQ(body["pid"], ::getpid());
  EXPECT_EQ(body["version"], "1.8.429");
  EXPECT_EQ(body["sha"], "abc");
  EXPECT_EQ(body["started"], k120030);
  EXPECT_EQ(body["ts"], k120030 + 5);
  ASSERT_EQ(body["tasks"].size(), 1u);
  EXPECT_EQ(body["tasks"][0]["name"], "Pcap");
  EXPECT_EQ(body["tasks"][0]["status"], "OK");

  // The second Send gets a scripted 503 reply, which maps to kHttpStatus because the code is
  // neither 0 nor 200.
  server_.Script({503, "Service Unavailable", "", {}});
  EXPECT_EQ(checkin_.Send(7), CheckinOutcome::kHttpStatus);
}

TEST_F(CheckinTest, TransportFailureIsReported) {
  int port;
  {
    // The server is destroyed at the end of this block, so its port should have no listener and
    // the request fails before any reply, with code 0.
    delivery::TestingHttpServer gone;
    port = gone.port();
  }
  delivery::ApiClient dead("http://127.0.0.1:" + std::to_string(port) + "/api", "tok");
  checkin_.Setup("a", "1", "", &dead);
  EXPECT_EQ(checkin_.Send(1), CheckinOutcome::kFailed);
}

TEST(NextCheckinTime, FallsInTheNextMinuteAndDependsOnTheSeed) {
  // The whole minute after k120030, since k120030 - 30 is the minute it falls in.
  base::Ts minute = k120030 - 30 + 60;
  for (uint32_t seed : {0u, 1u, 12345u, CheckinSeed("tok", 7)}) {
    base::Ts next = NextCheckinTime(k120030, seed);
    EXPECT_GE(next, minute);
    EXPECT_LT(next, minute + 60);
    EXPECT_EQ(next, base::RandomlyWithinNext(minute, 60, seed));
    // On a whole minute, that minute is the window.
    base::Ts on = NextCheckinTime(minute, seed);
    EXPECT_GE(on, minute);
    EXPECT_LT(on, minute + 60);
  }
  EXPECT_EQ(CheckinSeed("tok", 7), CheckinSeed("tok", 7));
  EXPECT_NE(CheckinSeed("tok", 7), CheckinSeed("tok", 8));
}

TEST_F(CheckinTest, LoopSkipsTicksUntilTheNextCheckinTime) {
  checkin_.Setup("a", "1", "", &api_);
  base::Chan<tick::TimePoint> ticks(0);
  std::thread loop([&] { checkin_.SendLoop("tok", 7, ticks); });
  // The clock is set before each tick is sent, so the loop's clock reading after a check-in
  // matches the tick it acted on.
  auto tick_at = [&](base::Ts t) {
    clock_->Set(tick::TimePoint(seconds(t)));
    ASSERT_TRUE(ticks.Send(tick::TimePoint(seconds(t))));
  };
  tick_at(k120030);  // the first tick always checks in
  base::Ts next = NextCheckinTime(k120030, CheckinSeed("tok", 7));
  for (base::Ts t = k120030 + 1; t < next; ++t) tick_at(t);
  // A hand-over returns once the loop takes a tick, not once it has handled it: a second tick from
  // before the check-in time, which the loop skips, makes sure every earlier one is handled. (The
  // tick at `next` itself cannot serve: its check-in may already be under way when we look.)
  tick_at(next - 1);
  EXPECT_EQ(server_.Requests().size(), 1u);
  // The tick at next is expected to check in a second time and the one at next + 1 not to; closing
  // the channel ends SendLoop, and after join every tick has been handled, so the count is final.
  tick_at(next);
  tick_at(next + 1);
  ticks.Close();
  loop.join();
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(CheckinTest, StartupAndShutdownEvents) {
  SendStartupEvent(api_, 7, "nb-docdb-query", "1.8.429");
  SendShutdownEvent(api_, 7, "terminated by signal");
  auto reqs = server_.WaitFor(2);
  ASSERT_EQ(reqs.size(), 2u);
  auto start = nlohmann::json::parse(reqs[0].Decoded());
  auto stop = nlohmann::json::parse(reqs[1].Decoded());
  EXPECT_EQ(reqs[0].target, "/api/v2/events");
  EXPECT_EQ(start["type"], "Agent Startup");
  EXPECT_EQ(start["message"], "nb-docdb-query starting version 1.8.429");
  EXPECT_EQ(start["level"], "info");
  EXPECT_EQ(start["group"], "system");
  EXPECT_EQ(start["host"], 7);
  // The pattern requires the version digit 4 and a variant digit of 8, 9, a or b, the bits
  // RandomUuid forces.
  EXPECT_TRUE(std::regex_match(
      start["uuid"].get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(start["uuid"], stop["uuid"]);
  EXPECT_EQ(stop["type"], "Agent Shutdown");
  EXPECT_EQ(stop["message"], "terminated by signal");
}

}  // namespace
}  // namespace nb::reporting
