#include "reporting/features.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/internal_error.h"
#include "delivery/testing_http_server.h"
#include "tick/testing_clock.h"

namespace nb::reporting {
namespace {

using delivery::AgentFeature;
using std::chrono::seconds;

constexpr int64_t kT0 = 1'700'000'000;

class FeaturesTest : public ::testing::Test {
 protected:
  std::shared_ptr<tick::TestingClock> clock_ =
      std::make_shared<tick::TestingClock>(tick::TimePoint(seconds(kT0)));
  FeatureRegistry reg_{clock_};
  status::TaskStatusTable table_;

  AgentFeature Record(const std::string& name) {
    for (auto& r : reg_.Records()) {
      if (r.name == name) return r;
    }
    return {};
  }
};

TEST_F(FeaturesTest, StateRules) {
  auto f = reg_.Register("Query Metrics", "On-host query metrics");
  EXPECT_EQ(Record("Query Metrics").state, "Uninitialized");

  f->SetStateExtra(kTemporaryFailure, 0, "first");
  EXPECT_EQ(Record("Query Metrics").severity, "warn");
  EXPECT_EQ(Record("Query Metrics").extra, "first");
  // Same state and severity: the new explanation is not stored.
  f->SetStateExtra(kTemporaryFailure, 0, "second");
  EXPECT_EQ(Record("Query Metrics").extra, "first");
  // Conditional changes.
  f->SetStateIf(kFailed, kDisabled, 0, "");
  EXPECT_EQ(Record("Query Metrics").state, "TemporaryFailure");
  f->SetStateIfNot(kFailed, kFailed, 0, "x");
  EXPECT_EQ(Record("Query Metrics").state, "Failed");
  EXPECT_EQ(Record("Query Metrics").severity, "error");
  // Ok clears the explanation.
  f->SetStateExtra(kStateOk, 0, "ignored");
  EXPECT_EQ(Record("Query Metrics").extra, "");
  // With an override, Ok stores the override.
  f->SetState(kInitializing);
  f->OverrideOkState(kSetupRequired, kWarn, "needs setup");
  f->SetState(kStateOk);
  AgentFeature r = Record("Query Metrics");
  EXPECT_EQ(r.state, "SetupRequired");
  EXPECT_EQ(r.severity, "warn");
  EXPECT_EQ(r.extra, "needs setup");

  f->SetAttribute("device", "eth0");
  EXPECT_EQ(Record("Query Metrics").attributes.at("device"), "eth0");

  EXPECT_THROW(f->SetState(1), base::InternalError);
  EXPECT_THROW(f->SetStateExtra(kFailed, 4, ""), base::InternalError);
  EXPECT_THROW(f->OverrideOkState(10, 0, ""), base::InternalError);
  EXPECT_THROW(f->SetAttribute("", "v"), base::InternalError);
  EXPECT_EQ(ServiceStateText(0), "?");
  EXPECT_EQ(SeverityText(4), "?");
}

TEST_F(FeaturesTest, MirrorsCheckinStatuses) {
  auto f = reg_.Register("Query Metrics", "");
  auto st = status::Start("Pcap", table_);
  f->MirrorCheckin(*st);
  struct Case {
    std::function<void()> change;
    std::string state, severity, extra;
  } cases[] = {
      {[&] { st->Ok(); }, "Ok", "info", ""},
      {[&] { st->Warn("w"); }, "TemporaryFailure", "warn", ""},
      {[&] { st->Ok(); }, "Ok", "info", ""},
      {[&] { st->Unfinished("u"); }, "TemporaryFailure", "warn",
       "incorrect or missing db credentials"},
      {[&] { st->Exit(); }, "Failed", "error", ""},
  };
  for (const auto& c : cases) {
    c.change();
    AgentFeature r = Record("Query Metrics");
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.severity, c.severity);
    EXPECT_EQ(r.extra, c.extra);
  }
}

TEST_F(FeaturesTest, ReplacedFeatureNoLongerMirrors) {
  auto old = reg_.Register("Query Metrics", "");
  auto st = status::Start("Pcap", table_);
  old->MirrorCheckin(*st);
  old.reset();
  auto fresh = reg_.Register("Query Metrics", "");  // drops the last reference to the old one
  st->Ok();
  EXPECT_EQ(Record("Query Metrics").state, "Uninitialized");
}

class SendLoopTest : public FeaturesTest {
 protected:
  void SetUp() override {
    loop_ = std::thread([this] { reg_.SendLoop("nb-docdb-query", 7, api_, ticks_); });
  }
  void TearDown() override {
    ticks_.Close();
    loop_.join();
  }
  // Ticks at kT0 + from .. kT0 + to, all fully handled once the call returns:
  // a hand-over returns when the loop takes the tick, that is once it has
  // finished the one before, so a last tick at kT0 follows. The loop skips it
  // unseen (it is before any due time), even while the test changes features.
  void TicksUpTo(int64_t from, int64_t to) {
    for (int64_t s = from; s <= to; ++s) ASSERT_TRUE(ticks_.Send(tick::TimePoint(seconds(kT0 + s))));
    ASSERT_TRUE(ticks_.Send(tick::TimePoint(seconds(kT0))));
  }
  std::vector<nlohmann::json> Published() {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.Requests()) {
      EXPECT_EQ(r.target, "/api/v2/hosts/7/agents/nb-docdb-query/features");
      out.push_back(nlohmann::json::parse(r.Decoded()));
    }
    return out;
  }

  delivery::TestingHttpServer server_;
  delivery::ApiClient api_{server_.BaseUri(), "t"};
  base::Chan<tick::TimePoint> ticks_{0};
  std::thread loop_;
};

TEST_F(SendLoopTest, FirstPublicationAfter15SecondsThenBatchedChanges) {
  reg_.Register("Query Metrics", "On-host query metrics")->SetState(kInitializing);
  auto samples = reg_.Register("Query Samples", "Query samples");
  samples->SetState(kStateOk);
  TicksUpTo(1, 14);
  EXPECT_EQ(server_.Requests().size(), 0u);
  TicksUpTo(15, 31);  // published at 15; quiet: the tick at 30 finds nothing changed
  auto pub = Published();
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].size(), 2u);

  // Two changes within one second after a quiet period: published once, 3 s
  // after the first tick that sees them (32).
  samples->SetState(kTemporaryFailure);
  samples->SetState(kDisabled);
  TicksUpTo(32, 34);
  EXPECT_EQ(server_.Requests().size(), 1u);
  TicksUpTo(35, 36);
  pub = Published();
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_EQ(pub[1].size(), 2u);  // the whole list goes out
  for (const auto& rec : pub[1]) {
    if (rec["name"] == "Query Samples") {
      EXPECT_EQ(rec["state"], "Disabled");
    }
  }
}

TEST_F(SendLoopTest, FailedPublicationIsRetriedAfter37Seconds) {
  reg_.Register("Query Metrics", "")->SetState(kInitializing);
  server_.Script({503, "Service Unavailable", "", {}});
  TicksUpTo(1, 15);
  ASSERT_EQ(server_.Requests().size(), 1u);
  TicksUpTo(16, 51);
  EXPECT_EQ(server_.Requests().size(), 1u);
  TicksUpTo(52, 52);
  EXPECT_EQ(Published().size(), 2u);
}

}  // namespace
}  // namespace nb::reporting
