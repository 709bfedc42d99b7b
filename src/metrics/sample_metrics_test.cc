/*
 * Tests drive QueryMetrics with TestEvent objects through OnEvent, OnTick and OnMinute, and read
 * the sample back by metric name. The expectations show TestEvent's defaults to be query 0x1234,
 * database "app", user "bob", verb "find" and 2 ms. Further tests cover the per-second latency
 * store, the high-tag-rate handler, TagCollector's batching and name lists, QuerySampler outcomes
 * and text limits, the CSV query log, and the fan-out of event runs. One test runs the
 * SampleMetrics task itself on a thread.
 */
#include "metrics/sample_metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "digest/process_settings.h"
#include "digest/testing_process_settings.h"
#include "log/log.h"
#include "metrics/fanout.h"
#include "metrics/sample_stats.h"
#include "metrics/testing_event.h"

namespace nb::metrics {
namespace {

using testing::TestEvent;
using namespace std::chrono_literals;

// Every QueryMetrics in these tests starts at this second, and Tick samples the one after it.
constexpr base::Ts kSecond = 1700000000;
const MetricsOptions kDefaults;

// The DEBUG lines `fn` writes.
std::string DebugLines(const std::function<void()>& fn) {
  char dir[] = "/tmp/metrics_log.XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/a.log";
  EXPECT_TRUE(log::UseLogfile(path, {}).ok());
  const int level = log::Level();
  log::SetLevel(log::kDebug);
  fn();
  log::SetLevel(level);
  log::UseStderr();
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  std::filesystem::remove_all(dir);
  return out.str();
}

class QueryMetricsTest : public ::testing::Test {
 protected:
  const digest::testing::ScopedProcessSettings settings_;
  // A missing metric gives nullopt, so EXPECT_EQ against a number also fails when the metric was
  // not sent, and EXPECT_FALSE checks that it was not.
  std::optional<double> Value(const delivery::Sample& s, const std::string& name) {
    auto it = s.points.find(name);
    if (it == s.points.end()) return std::nullopt;
    return it->second.value;
  }
  // Always samples kSecond + 1. A tick that returns nothing is a failure and yields an empty
  // sample.
  delivery::Sample Tick(QueryMetrics& m) {
    auto s = m.OnTick(kSecond + 1);
    EXPECT_TRUE(s);
    return s.value_or(delivery::Sample{});
  }
};

TEST_F(QueryMetricsTest, FamiliesOfOneEvent) {
  QueryMetrics m(kDefaults, nullptr, nullptr, nullptr, kSecond);
  TestEvent e;
  e.database = "  My-DB2 ";
  e.origin = "10.0.0.7:27017";
  e.user = "Bob";
  e.duration = 3ms;
  // 1500 ns is reported as lock_time_us 1, a whole microsecond.
  e.lock = 1500ns;
  e.examined = 7;
  // Scrubbed to "e11000_duplicate". The digest family counts it both plainly and under the docdb
  // type, while the database family has only the plain name.
  e.error = "E11000 duplicate";
  // Name and value are lowercased by scrubbing, giving the tagged family "app.web".
  e.tags = {{"App", "Web"}};
  m.OnEvent(e);
  delivery::Sample s = Tick(m);
  const struct {
    const char* name;
    double value;
  } want[] = {
      {"host.queries.q.0000000000001234.tput", 1},
      {"host.queries.q.0000000000001234.time_us", 3000},
      {"host.queries.q.0000000000001234.lock_time_us", 1},
      {"host.queries.q.0000000000001234.p99_latency_us", 3000},
      {"host.queries.q.0000000000001234.rows_examined.tput", 7},
      {"host.queries.q.0000000000001234.errors.tput", 1},
      {"host.queries.q.0000000000001234.errors.docdb.tput", 1},
      {"host.queries.q.0000000000001234.errors.e11000_duplicate.tput", 1},
      {"host.queries.q.0000000000001234.errors.docdb.e11000_duplicate.tput", 1},
      {"host.totals.queries.tput", 1},
      {"host.dbs.my_db?.tput", 1},  // trimmed, scrubbed, numbers digested
      {"host.dbs.my_db?.errors.e11000_duplicate.tput", 1},
      {"host.users.bob.tput", 1},
      {"host.callers.10_0_0_7.tput", 1},
      {"host.verbs.find.tput", 1},
      {"host.queries.tagged.app.web.tput", 1},
      {"host.totals.queries.tagged.tput", 1},
      {"host.totals.queries.latency.band_0001000us_0005000us.count", 1},
      {"host.totals.queries.latency.band_1000000us_inf.count", 0},
      {"agents.nb_docdb_query.queries.tput", 1},
      {"agents.nb_docdb_query.tags.per_tag_totals", 1},
      {"host.totals.queries.digest_truncated.tput", 0},
  };
  for (const auto& w : want) EXPECT_EQ(Value(s, w.name), w.value) << w.name;
  EXPECT_FALSE(Value(s, "host.dbs.my_db?.errors.docdb.tput")) << "per-type names only for digests";
  // The cumulative agent counter and the user family are sent with different types.
  EXPECT_EQ(s.points.at("agents.nb_docdb_query.queries.tput").type, 'd');
  EXPECT_EQ(s.points.at("host.users.bob.tput").type, 'c');
  // Families are reset by each sample: the next second has only the zero bands.
  delivery::Sample next = Tick(m);
  EXPECT_FALSE(Value(next, "host.queries.q.0000000000001234.tput"));
  // handled_ is never reset, so the agent counter still reads 1 with no new event.
  EXPECT_EQ(Value(next, "agents.nb_docdb_query.queries.tput"), 1);
}

TEST_F(QueryMetricsTest, CountingRules) {
  QueryMetrics m(kDefaults, nullptr, nullptr, nullptr, kSecond);
  // Five of the six events reach handled_: close, cursor, explain, quick and slow. The "x" action
  // returns before anything is counted.
  TestEvent close;
  close.action = "close";
  close.cursor_op = true;
  m.OnEvent(close);  // counted although a cursor operation
  TestEvent cursor;
  cursor.cursor_op = true;
  cursor.warnings = 3;
  m.OnEvent(cursor);  // not counted, its warnings still are
  TestEvent other;
  other.action = "x";
  m.OnEvent(other);  // ignored entirely
  TestEvent explain;
  explain.query = 9;
  explain.tags = {{"nbopts", "sampleexplain"}};
  explain.warnings = 2;
  explain.sent = 4;
  m.OnEvent(explain);  // counted with its rows, not its warnings or tags
  TestEvent quick;
  quick.query = 10;
  quick.duration = 1us;  // not in any band
  m.OnEvent(quick);
  TestEvent slow;
  slow.query = 11;
  slow.duration = 1500ms;
  m.OnEvent(slow);
  delivery::Sample s = Tick(m);
  // Action "close" lands in the c family under the default id.
  EXPECT_EQ(Value(s, "host.queries.c.0000000000001234.tput"), 1);
  EXPECT_FALSE(Value(s, "host.queries.q.0000000000001234.tput"));
  // The cursor event leaves its q family without a tput but with its 3 warnings.
  EXPECT_EQ(Value(s, "host.queries.q.0000000000001234.warnings.tput"), 3);
  EXPECT_EQ(Value(s, "host.queries.q.0000000000000009.tput"), 1);
  EXPECT_EQ(Value(s, "host.queries.q.0000000000000009.rows_sent.tput"), 4);
  EXPECT_FALSE(Value(s, "host.queries.q.0000000000000009.warnings.tput"));
  EXPECT_FALSE(Value(s, "host.queries.tagged.nbopts.sampleexplain.tput"));
  // 5, as listed above: the "x" event alone is not handled.
  EXPECT_EQ(Value(s, "agents.nb_docdb_query.queries.tput"), 5);
  double banded = 0;
  for (const auto& [name, sp] : s.points) {
    if (name.find(".latency.band_") != std::string::npos) banded += sp.value;
  }
  EXPECT_EQ(banded, 3) << "close, explain and slow; 1 us is below every band";
  EXPECT_EQ(Value(s, "host.totals.queries.latency.band_1000000us_inf.count"), 1);
  // Bands with no value are still sent, with a count of 0.
  EXPECT_EQ(Value(s, "host.totals.queries.latency.band_0000000us_0000100us.count"), 0);
}

TEST_F(QueryMetricsTest, SubsamplingScaleAndMinuteCleanUp) {
  MetricsOptions o;
  // Scale 4 multiplies each counted value: 5 events give tput 5 × 4 = 20 and time 5 × 2000 us × 4
  // = 40000.
  o.specimens.scale = 4;
  QueryMetrics m(o, nullptr, nullptr, nullptr, kSecond);
  TestEvent e;
  for (int i = 0; i < 5; ++i) m.OnEvent(e);
  delivery::Sample s = Tick(m);
  EXPECT_EQ(Value(s, "host.queries.q.0000000000001234.tput"), 20);
  EXPECT_EQ(Value(s, "host.queries.q.0000000000001234.time_us"), 5 * 2000 * 4);
  m.OnMinute();  // every family idle since the last tick goes
  // No digest family survives the clean-up, so OnTick has nothing to build from and returns
  // nullopt.
  EXPECT_FALSE(m.OnTick(kSecond + 2)) << "nothing left to report";
  e.origin = "10.0.0.7:27017";
  // OnMinute also emptied the text caches, so every text is resolved again. Each new family counts
  // one event, reported as 4 with the scale.
  m.OnEvent(e);  // the same texts again: their families are made anew
  s = Tick(m);
  for (const char* name : {"host.dbs.app", "host.users.bob", "host.verbs.find",
                           "host.callers.10_0_0_7", "host.queries.q.0000000000001234"}) {
    EXPECT_EQ(Value(s, std::string(name) + ".tput"), 4) << name;
  }
}

// Every counted execution enters every family it counts in, however quickly
// the events arrive, and the p99 of the second is exact at every count.
TEST_F(QueryMetricsTest, P99IsExactAtEveryCount) {
  // The expected p99 values equal floor(0.99 × n) for n > 1, and 1 for n = 1. For example, n = 101
  // gives 99 and n = 550 gives 544.
  const struct {
    int n;
    double p99_us;  // of the durations 1, 2, .. n us
  } cases[] = {
      {1, 1},       {2, 1},        {99, 98},        {100, 99},  {101, 99},
      {499, 494},   {500, 495},    {501, 495},      {550, 544}, {1200, 1188},
      {2222, 2199}, {10000, 9900}, {100000, 99000},
  };
  // A fixed seed gives shuffled yet repeatable arrival orders, so a pass cannot rely on sorted
  // input.
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    std::vector<int> us(static_cast<size_t>(c.n));
    for (int i = 0; i < c.n; ++i) us[static_cast<size_t>(i)] = i + 1;
    std::shuffle(us.begin(), us.end(), rng);
    QueryMetrics m(kDefaults, nullptr, nullptr, nullptr, kSecond);
    TestEvent e;
    for (int v : us) {
      e.duration = std::chrono::microseconds(v);
      m.OnEvent(e);
    }
    delivery::Sample s = Tick(m);
    // The host total and the digest family see the same events and must agree.
    for (const char* family : {"host.totals.queries", "host.queries.q.0000000000001234"}) {
      const std::string name = family;
      EXPECT_EQ(Value(s, name + ".tput"), c.n) << name;
      EXPECT_EQ(Value(s, name + ".p99_latency_us"), c.p99_us) << name << " n=" << c.n;
    }
  }
}

// A p99 of 0 is not sent; it is 0 only when the rank falls on a zero.
TEST_F(QueryMetricsTest, ZeroP99IsNotSent) {
  // Of 100 values, 98 zeros and 2 fives put a five at the p99 rank. With 99 zeros the rank lands
  // on the last zero, and nothing is sent.
  const struct {
    int zeros, fives;  // durations of 0 and of 5 ms
    std::optional<double> p99_us;
  } cases[] = {
      {1, 0, std::nullopt},  {100, 0, std::nullopt},
      {99, 1, std::nullopt},  // rank 99 of 100 is the last zero
      {98, 2, 5000},         {0, 3, 5000},
  };
  for (const auto& c : cases) {
    QueryMetrics m(kDefaults, nullptr, nullptr, nullptr, kSecond);
    TestEvent e;
    e.duration = 0ms;
    for (int i = 0; i < c.zeros; ++i) m.OnEvent(e);
    e.duration = 5ms;
    for (int i = 0; i < c.fives; ++i) m.OnEvent(e);
    delivery::Sample s = Tick(m);
    // The verb family receives every event, so its tput is the total count.
    EXPECT_EQ(Value(s, "host.verbs.find.tput"), c.zeros + c.fives);
    EXPECT_EQ(Value(s, "host.verbs.find.p99_latency_us"), c.p99_us)
        << c.zeros << " zeros, " << c.fives << " fives";
  }
}

// Seconds of a few values (the first is kept apart from the vector) hold
// exactly their own values, second after second.
TEST(SecondLatencies, FewValuesEachSecond) {
  SecondLatencies l;
  // Each pass adds one second's values, checks them and both quantiles against a sorted copy, then
  // clears. The empty seconds check that Clear leaves nothing behind.
  for (const std::vector<int64_t>& second :
       std::vector<std::vector<int64_t>>{{}, {7}, {9, 4}, {5}, {3, 8, 1}, {6, 2, 9, 4}, {}, {11}}) {
    for (int64_t v : second) l.Add(v);
    std::vector<int64_t> got(l.values().begin(), l.values().end());
    std::sort(got.begin(), got.end());
    std::vector<int64_t> want = second;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(l.size(), want.size());
    for (const double q : {0.5, 0.99}) {
      // An empty second reports 0 for every quantile.
      EXPECT_EQ(l.Quantile(q), want.empty() ? 0 : want[ExactQuantileIndex(want.size(), q)]);
    }
    l.Clear();
  }
}

// Storage is reused at a steady load and given back after a burst.
TEST(SecondLatencies, CapacityFollowsTheRecentLoad) {
  SecondLatencies l;
  // Each call adds the values 0 to n-1, so the p99 is floor(0.99 × n) - 1: 100000 gives 98999,
  // 90000 gives 89099, 10 gives 8.
  auto second = [&](int n) {
    for (int i = 0; i < n; ++i) l.Add(i);
    const int64_t p99 = l.Quantile(0.99);
    l.Clear();
    return p99;
  };
  EXPECT_EQ(second(100000), 98999);
  const size_t burst = l.capacity();
  EXPECT_GE(burst, 100000u) << "kept for a second as busy";
  EXPECT_EQ(second(90000), 89099);
  // The second busy second fits in the storage kept from the first.
  EXPECT_EQ(l.capacity(), burst) << "reused, not reallocated";
  EXPECT_EQ(second(10), 8);
  EXPECT_LE(l.capacity(), SecondLatencies::kKeptCapacity) << "released after the burst";
  EXPECT_EQ(l.size(), 0u);
  EXPECT_EQ(l.Quantile(0.99), 0) << "an empty second";
}

TEST_F(QueryMetricsTest, DisableTaggingOption) {
  MetricsOptions o;
  o.disable_tagging = true;
  base::Chan<QueryTag> tags(8);
  // A queue is given, so only the option can be what keeps tags off it.
  QueryMetrics m(o, nullptr, &tags, nullptr, kSecond);
  TestEvent e;
  e.origin = "10.0.0.7:27017";
  e.tags = {{"app", "web"}};
  m.OnEvent(e);
  delivery::Sample s = Tick(m);
  EXPECT_EQ(Value(s, "host.dbs.app.tput"), 1) << "the families themselves stay";
  EXPECT_EQ(Value(s, "host.callers.10_0_0_7.tput"), 1);
  for (const auto& [name, sp] : s.points) {
    EXPECT_EQ(name.find("tagged"), std::string::npos) << name;
    EXPECT_EQ(name.find(".tags."), std::string::npos) << name;
  }
  QueryTag t;
  EXPECT_EQ(tags.TryRecv(t), base::RecvStatus::kEmpty) << "no query tags offered";
  EXPECT_FALSE(digest::TaggingDisabled()) << "the option is not the process-wide switch";
}

TEST_F(QueryMetricsTest, QueryTagsOfferedWithoutWaiting) {
  // Capacity 2. The event notes db, then origin, then the team tag (unknown_user is never noted),
  // so the team tag is the one lost.
  base::Chan<QueryTag> tags(2);
  QueryMetrics m(kDefaults, nullptr, &tags, nullptr, kSecond);
  TestEvent e;
  e.origin = "[::1]:5555";
  e.user = "unknown_user";
  e.tags = {{"team", "core"}};
  m.OnEvent(e);  // db, origin, team: the third finds the queue full
  QueryTag t;
  ASSERT_EQ(tags.TryRecv(t), base::RecvStatus::kValue);
  EXPECT_EQ(t, (QueryTag{0x1234, "db", "app"}));
  ASSERT_EQ(tags.TryRecv(t), base::RecvStatus::kValue);
  // The origin "[::1]:5555" scrubs to "1".
  EXPECT_EQ(t, (QueryTag{0x1234, "origin", "1"}));
  EXPECT_EQ(tags.TryRecv(t), base::RecvStatus::kEmpty);
}

// The end of the events (a capture file read to its end, an orderly stop)
// sends the second in progress instead of losing its executions.
TEST(SampleMetricsTask, ClosingTheEventsSendsTheSecondInProgress) {
  EventChan events(4);
  base::Chan<delivery::Sample> stats(4);
  // No tick is ever sent, so the only sample must come from closing the events.
  base::Chan<tick::TimePoint> ticks(1), minutes(1);
  std::thread task([&] {
    SampleMetrics(events, stats, ticks, minutes, nullptr, nullptr, nullptr, nullptr, kDefaults);
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(events.Send(std::make_shared<TestEvent>()));
  events.Close();
  task.join();
  delivery::Sample s;
  ASSERT_EQ(stats.TryRecv(s), base::RecvStatus::kValue);
  EXPECT_EQ(s.points.at("host.queries.q.0000000000001234.tput").value, 3);
  // The final timestamp is at least one past the task's start, never zero.
  EXPECT_GT(s.timestamp, 0u);
}

TEST(HighTagRate, BlocksNamesAboveTheRootOrReportsAMisfire) {
  TaggedFamilies fams;
  // operator[] inserts 50 empty families, all under the tag name "a".
  for (int i = 0; i < 50; ++i) fams[{"a", std::to_string(i)}];
  std::vector<std::string> blocked;
  TagBlocker record = [&](const std::string& n) { blocked.push_back(n); };
  const digest::testing::ScopedProcessSettings restores_the_switch;
  // 50 pairs with rate 10 are a misfire: nothing is blocked and false is returned.
  EXPECT_FALSE(handleHighTagRate(fams, record, 1, nullptr, 10, "agents.x")) << "misfire";
  EXPECT_TRUE(blocked.empty());
  // There are now 150 pairs: "a" has 120 and "b" has 30.
  for (int i = 50; i < 120; ++i) fams[{"a", std::to_string(i)}];
  for (int i = 0; i < 30; ++i) fams[{"b", std::to_string(i)}];
  EXPECT_TRUE(handleHighTagRate(fams, record, 1, nullptr, 10, "agents.x"));
  EXPECT_EQ(blocked, (std::vector<std::string>{"a", "b"}));  // both above sqrt(150) = 12
  // A recording blocker leaves the process-wide switch alone.
  EXPECT_FALSE(digest::TaggingDisabled());
  // The agent's own blocker turns tagging off at the first name.
  EXPECT_TRUE(handleHighTagRate(fams, DefaultTagBlocker(), 1, nullptr, 10, "agents.x"));
  EXPECT_TRUE(digest::TaggingDisabled());
}

TEST(TagCollector, PendingOnceLimitAndNameLists) {
  TagOptions o;
  o.max_tag_slots = 1000;
  const tick::TimePoint start{std::chrono::seconds(kSecond)};
  size_t reported = 0;
  TagCollector c(
      o, nullptr, [&](size_t n) { reported = n; }, start);
  c.Offer({1, "db", "app"});
  // The repeat is not pending again; it shows as definitely_seen 1 at the first tick.
  c.Offer({1, "db", "app"});
  c.Offer({1, "uuid", "x"});  // on the default denylist
  EXPECT_EQ(c.pending(), 1u);
  // Fills to kInitialLimit, 300, with distinct queries. The next offer goes over the limit and is
  // counted as discarded.
  for (uint64_t q = 2; c.pending() < TagCollector::kInitialLimit; ++q) c.Offer({q, "db", "a"});
  c.Offer({999, "db", "late"});
  delivery::Sample s = c.OnTick(start + 1s);
  EXPECT_EQ(s.points.at("agents.nb_docdb_query.querytag.discarded.tput").value, 1);
  EXPECT_EQ(s.points.at("agents.nb_docdb_query.querytag.sketch.definitely_seen.tput").value, 1);
  EXPECT_FALSE(s.points.count("agents.nb_docdb_query.querytag.new.tput")) << "not due yet";
  // 61 s after start the upload is due. All 300 go out in one batch, and the reporter is told 300.
  s = c.OnTick(start + 61s);
  EXPECT_EQ(s.points.at("agents.nb_docdb_query.querytag.new.tput").value, 300);
  EXPECT_EQ(reported, 300u);
  EXPECT_EQ(c.pending(), 0u);
  // kLimitStep = (3000 - 300) / 60 = 45, so one upload raises the limit from 300 to 345.
  EXPECT_EQ(c.limit(), 345u);
  const tick::TimePoint due = c.next_upload();
  EXPECT_TRUE(c.OnTick(due + 120s).points.empty()) << "nothing pending: the time stays";
  EXPECT_EQ(c.next_upload(), due);

  TagOptions only_db;
  only_db.allowlist = {"db"};
  TagCollector d(only_db, nullptr, nullptr, start);
  // With an allowlist only db passes: user is not listed, and uuid is also on the default
  // denylist.
  d.Offer({1, "user", "bob"});
  d.Offer({1, "uuid", "x"});
  d.Offer({1, "db", "app"});
  EXPECT_EQ(d.pending(), 1u);
  // Without a reporter of its own, the collector logs each batch.
  const std::string lines = DebugLines([&] { d.OnTick(start + 61s); });
  EXPECT_NE(lines.find("Sent tags for 1 queries"), std::string::npos) << lines;
  // Query id 0 is left out, and query 5's two db values are grouped under one key in offer order.
  EXPECT_EQ(buildPayload({{0, {{0, "db", "x"}}}, {5, {{5, "db", "a"}, {5, "db", "b"}}}}),
            (std::vector<delivery::Query>{{5, 0, "", "", {{"db", {"a", "b"}}}}}));
}

TEST(QuerySampler, OutcomesAndTextLimits) {
  StatsOptions o;
  // A uniform draw of 0 lets every event through the sampling filter.
  o.filters.uniform = [] { return 0.0; };
  base::Chan<uint8_t> states(100);
  base::Chan<delivery::QuerySample> samples(1);
  auto sampler = QuerySampler::New(o, nullptr, states, &samples).value();
  auto drain = [&] {
    std::vector<int> got;
    uint8_t v;
    while (states.TryRecv(v) == base::RecvStatus::kValue) got.push_back(v);
    return got;
  };
  TestEvent e;
  e.duration = 2s;
  e.text = std::string(20000, 'x');
  // A 2 s query is important. It yields two outcomes, and its 20000-character text is cut to 16384
  // and marked truncated.
  sampler->OnEvent(e, WallTime(std::chrono::seconds(6000)));
  EXPECT_EQ(drain(), (std::vector<int>{kSampleImportant, kSampleSent}));
  delivery::QuerySample s;
  ASSERT_EQ(samples.TryRecv(s), base::RecvStatus::kValue);
  EXPECT_EQ(s.text.size(), 16384u);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.latency, 2.0);
  EXPECT_EQ(s.ts, 1700000000u);

  TestEvent fetch;
  fetch.action = "fetch";
  // A fetch is dropped, with a single outcome.
  sampler->OnEvent(fetch, WallTime(std::chrono::seconds(6001)));
  EXPECT_EQ(drain(), (std::vector<int>{kSampleDropped}));

  // Not important: the ordinary limit; the full queue loses the second.
  StatsOptions p;
  p.filters.uniform = [] { return 0.999; };
  auto plain = QuerySampler::New(p, nullptr, states, &samples).value();
  TestEvent a, b;
  a.text = std::string(5000, 'y');
  b.query = 77;
  // The earlier sample was already taken, so a's sample fills the queue of one and b's sample
  // fails to send. a's 5000 characters are cut to the ordinary 4096.
  plain->OnEvent(a, WallTime(std::chrono::seconds(7000)));
  plain->OnEvent(b, WallTime(std::chrono::seconds(7000)));
  EXPECT_EQ(drain(), (std::vector<int>{kSampleSent, kSampleFailedSend}));
  ASSERT_EQ(samples.TryRecv(s), base::RecvStatus::kValue);
  EXPECT_EQ(s.text.size(), 4096u);
}

// A run reports the outcomes of all its events, in order, in one hand-over.
TEST(QuerySampler, RunReportsEveryOutcome) {
  StatsOptions o;
  o.filters.uniform = [] { return 0.0; };
  base::Chan<uint8_t> states(100);
  base::Chan<delivery::QuerySample> samples(1);
  auto sampler = QuerySampler::New(o, nullptr, states, &samples).value();
  auto slow = std::make_shared<TestEvent>();
  slow->duration = 2s;
  auto fetch = std::make_shared<TestEvent>();
  fetch->action = "fetch";
  // The null entry produces no outcome. The three outcomes are two for the slow event and one for
  // the fetch.
  const std::vector<std::shared_ptr<mongo::QueryEvent>> run = {slow, nullptr, fetch};
  sampler->OnRun(run);
  std::vector<uint8_t> got;
  ASSERT_TRUE(states.RecvAll(got));
  EXPECT_EQ(got, (std::vector<uint8_t>{kSampleImportant, kSampleSent, kSampleDropped}));
  delivery::QuerySample s;
  EXPECT_EQ(samples.TryRecv(s), base::RecvStatus::kValue);
}

TEST(QueryLog, OneCsvRowPerDigest) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  TestEvent e;
  e.query = 42;
  e.digest = "find users";
  // The text's double quotes come out doubled inside the quoted CSV field, as the expected row
  // shows.
  e.text = "{\"find\":\"users\",\"filter\":{\"a\":1}}";
  logQuery(f, e);
  std::rewind(f);
  char buf[256] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  std::fclose(f);
  const std::string row = buf;
  // The time stamp (local zone) first, then the id, the digest and the quoted text.
  EXPECT_NE(row.find("2023-11-1"), std::string::npos) << row;
  const std::string rest =
      ",42,find users,\"{\"\"find\"\":\"\"users\"\",\"\"filter\"\":{\"\"a\"\":1}}\"\n";
  ASSERT_GE(row.size(), rest.size());
  EXPECT_EQ(row.substr(row.size() - rest.size()), rest) << row;
}

// Rows wait in the file's buffer for the driver's flush once a second; a
// row that cannot be written is still reported.
TEST(QueryLog, RowsAreBufferedAndWriteErrorsReported) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // The 64 KiB buffer is larger than ten rows, so fstat sees an empty file until fflush.
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  TestEvent e;
  e.query = 42;
  for (int i = 0; i < 10; ++i) logQuery(f, e);
  struct stat st {};
  ASSERT_EQ(fstat(fileno(f), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "nothing written before the flush";
  std::fflush(f);
  ASSERT_EQ(fstat(fileno(f), &st), 0);
  EXPECT_GT(st.st_size, 0);
  std::fclose(f);

  // Writes to /dev/full fail for lack of space. With a buffer, the failure appears only when the
  // buffer is flushed.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IOFBF, 1 << 16);
  std::string lines = DebugLines([&] { logQuery(full, e); });
  // The row is held in the buffer, so no failure is seen yet.
  EXPECT_EQ(lines.find("Couldn't log query"), std::string::npos) << "still in the buffer";
  EXPECT_NE(std::fflush(full), 0);  // the driver's flush fails
  e.query = 43;
  lines = DebugLines([&] {
    logQuery(full, e);
    e.query = 44;
    logQuery(full, e);  // only the rows after a failure are reported, not every later one
  });
  EXPECT_NE(lines.find("Couldn't log query 43"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Couldn't log query 44"), std::string::npos) << lines;
  std::fclose(full);
  std::FILE* unbuffered = std::fopen("/dev/full", "w");
  ASSERT_NE(unbuffered, nullptr);
  // Unbuffered, each row is written at once, so its failure is reported by the call itself.
  std::setvbuf(unbuffered, nullptr, _IONBF, 0);
  lines = DebugLines([&] { logQuery(unbuffered, e); });
  std::fclose(unbuffered);
  EXPECT_NE(lines.find("Couldn't log query 44"), std::string::npos) << "unbuffered: " << lines;
}

TEST(FanOut, WaitingOutputsSeeEveryEventInOrder) {
  // Outputs smaller than the runs the fan-out takes from its input: each run
  // goes out in pieces, and both outputs still get the same objects in order.
  EventChan input(64);
  // Output 1 is read on its own thread while the main thread reads output 0, so neither output
  // holds the fan-out up.
  FanOutOutputs f = FanOut(input, 4, 2, 0);
  constexpr int kEvents = 300;
  std::vector<std::shared_ptr<mongo::QueryEvent>> sent;
  for (int i = 0; i < kEvents; ++i) {
    auto e = std::make_shared<TestEvent>();
    e->query = static_cast<uint64_t>(i);
    sent.push_back(e);
  }
  std::thread producer([&] {
    for (const auto& e : sent) ASSERT_TRUE(input.Send(e));
    input.Close();
  });
  std::vector<std::shared_ptr<mongo::QueryEvent>> got[2];
  std::thread reader([&] {
    while (auto e = f.outputs[1]->Recv()) got[1].push_back(*e);
  });
  while (auto e = f.outputs[0]->Recv()) got[0].push_back(*e);
  producer.join();
  reader.join();
  // Joined only after both outputs have ended, which follows the input's close.
  f.task.join();
  EXPECT_EQ(got[0], sent);
  EXPECT_EQ(got[1], sent);
}

TEST(FanOut, DroppingOutputLosesOnlyItsOwnEvents) {
  EventChan input(16);
  FanOutOutputs f = FanOut(input, 2, 1, 1);
  ASSERT_EQ(f.outputs.size(), 2u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(input.Send(std::make_shared<TestEvent>()));
  input.Close();
  // Output 1 is not read until the fan-out task has ended, so it stalls while output 0 drains all
  // five events.
  int waited = 0;
  while (f.outputs[0]->Recv()) ++waited;  // reading output 0 lets the fan-out go on
  f.task.join();
  int kept = 0;
  while (f.outputs[1]->Recv()) ++kept;
  EXPECT_EQ(waited, 5);
  EXPECT_EQ(kept, 2) << "the stalled output keeps what fitted";
}

}  // namespace
}  // namespace nb::metrics
