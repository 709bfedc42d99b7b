/*
 * Tests each sampling filter on its own by feeding a TestEvent, a fixed WallTime and an empty or
 * preset Result, then comparing the returned flag bits; the last two tests build the whole chain
 * with NewSampleStatsChain. The stateful filters (probability, limit, audit, audit-first) are
 * called in time order, so earlier calls set up what later ones expect. Random draws are pinned
 * through the `uniform` callback so outcomes are repeatable.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "digest/digest_id.h"
#include "metrics/query_filter.h"
#include "metrics/testing_event.h"

namespace nb::metrics {
namespace {

using std::chrono::seconds;
using testing::TestEvent;

// One-letter aliases for the Result flags, so expected values read as bit unions such as S | I.
constexpr uint8_t S = Result::kSample, I = Result::kImportant, A = Result::kAudit,
                  R = Result::kRateLimited, U = Result::kUnimportant, D = Result::kDrop;

// Whole seconds since the epoch; tests pick values like 6000 (exactly 100 minutes) so that minute
// boundaries fall where the expectations assume.
WallTime At(int64_t s) { return WallTime(seconds(s)); }

// Unwraps the factory result; the tests rely on a size of 100 being accepted.
std::unique_ptr<sketch::LastSeen32> Sketch(uint64_t n) {
  return sketch::LastSeen32::NewSketch(n).value();
}

TEST(FilterResult, String) {
  const struct {
    uint8_t bits;
    const char* want;
  } cases[] = {{0, "[PASSTHROUGH]"},
               {S | I | A, "[SAMPLE|IMPORTANT|AUDIT]"},
               {U, "[UNIMPORTANT]"},
               {U | I, "[IMPORTANT]"},
               {D | S | R, "[DROP|SAMPLE|RATELIMITED]"}};
  for (const auto& c : cases) EXPECT_EQ(Result{c.bits}.String(), c.want);
}

// Plain queries and executes pass unchanged, fetches, cursor operations and the agent's own
// explain tag add DROP, and an empty text marks the event unimportant.
TEST(EligibleFilter, Cases) {
  const struct {
    const char* name;
    std::function<void(TestEvent&)> edit;
    uint8_t want;
  } cases[] = {
      {"query", [](TestEvent&) {}, 0},
      {"execute", [](TestEvent& e) { e.action = "execute"; }, 0},
      {"fetch", [](TestEvent& e) { e.action = "fetch"; }, D},
      {"cursor op", [](TestEvent& e) { e.cursor_op = true; }, D},
      {"empty text", [](TestEvent& e) { e.text_empty = true; }, U},
      {"own explain",
       [](TestEvent& e) {
         e.tags = {{"nbopts", "sampleexplain"}};
       },
       D},
  };
  // A fresh event per case keeps one case's edit from leaking into the next.
  for (const auto& c : cases) {
    TestEvent e;
    c.edit(e);
    EXPECT_EQ(EligibleFilter().Check(At(0), e, {}).bits, c.want) << c.name;
  }
}

// With a 1 s threshold only durations strictly above it give S | I; exactly 1 s is left alone. Up
// to 1000 Duration ticks counts as unimportant, and 1001 ticks does not.
TEST(LongRunningFilter, Cases) {
  const struct {
    mongo::Duration d;
    uint8_t want;
  } cases[] = {{seconds(2), S | I},
               {seconds(1), 0},
               {mongo::Duration(1000), U},
               {mongo::Duration(0), U},
               {mongo::Duration(1001), 0}};
  for (const auto& c : cases) {
    TestEvent e;
    e.duration = c.d;
    EXPECT_EQ(LongRunningFilter(1).Check(At(0), e, {}).bits, c.want) << c.d.count();
  }
}

TEST(ErrorFilter, Cases) {
  // The digest of this fixed text is what ErrorFilter treats as a malformed query.
  const uint64_t malformed = digest::DigestID("malformed query");
  const struct {
    std::function<void(TestEvent&)> edit;
    uint8_t want;
  } cases[] = {
      {[](TestEvent&) {}, 0},
      {[](TestEvent& e) { e.error = "E11000"; }, S | I},
      {[](TestEvent& e) { e.warnings = 1; }, S | I},
      {[&](TestEvent& e) { e.query = malformed; }, S | I},
      {[&](TestEvent& e) {
         e.query = malformed;
         e.text_empty = true;
       },
       D},
  };
  // Cases have no names, so the index is printed on failure instead.
  for (size_t i = 0; i < std::size(cases); ++i) {
    TestEvent e;
    cases[i].edit(e);
    EXPECT_EQ(ErrorFilter().Check(At(0), e, {}).bits, cases[i].want) << i;
  }
}

TEST(ProbabilityFilter, OncePerSecondPerDigestAndFivePerSecond) {
  double draw = 0.999;  // 1 - r is tiny: any digest not seen this second qualifies
  // The lambda captures `draw` by reference, so later assignments change the next draws.
  ProbabilityFilter f(360, Sketch(100), [&] { return draw; });
  TestEvent e;
  e.query = 1;
  // First sighting of digest 1 in second 1000 is sampled; the next four lines fill the rest of the
  // five-per-second allowance.
  EXPECT_EQ(f.Check(At(1000), e, {}).bits, S);
  EXPECT_EQ(f.Check(At(1000), e, {}).bits, 0) << "second event of the digest in the same second";
  for (uint64_t id = 2; id <= 5; ++id) {
    e.query = id;
    EXPECT_EQ(f.Check(At(1000), e, {}).bits, S) << id;
  }
  e.query = 6;
  EXPECT_EQ(f.Check(At(1000), e, {}).bits, 0) << "the sixth sample in one second";
  EXPECT_EQ(f.Check(At(1001), e, {}).bits, S) << "a new second, a new allowance";

  // Seen 36 s ago: probability 0.1. A draw of 0.95 passes (0.1 >= 0.05), 0.85 does not.
  e.query = 1;
  draw = 0.85;
  EXPECT_EQ(f.Check(At(1036), e, {}).bits, 0);
  draw = 0.95;
  EXPECT_EQ(f.Check(At(1072), e, {}).bits, S);
}

// An event arriving with U is sampled only after a full sample_interval (360 s) since the digest
// was seen, even with a draw that would pass an ordinary event; U stays set next to S.
TEST(ProbabilityFilter, UnimportantWaitsForAFullInterval) {
  ProbabilityFilter f(360, Sketch(100), [] { return 0.999; });
  TestEvent e;
  EXPECT_EQ(f.Check(At(1000), e, {}).bits, S);
  EXPECT_EQ(f.Check(At(1100), e, Result{U}).bits, U) << "seen 100 s ago";
  EXPECT_EQ(f.Check(At(1360), e, Result{U}).bits, U | S) << "seen an interval ago";
}

// Budget of 2 important samples per minute. Trace: digest 1 at m takes one slot; digest 1 again at
// m+1 loses S and gains R; digest 2 takes the second slot; digest 3 is limited. At m+60 the budget
// refills. Audits at m+61 and m+62 draw on their own budget of 2 and ignore the per-digest rule,
// so the third audit is limited.
TEST(LimitFilter, BudgetPerMinuteAndOnePerDigest) {
  auto f = LimitFilter::New(2).value();
  TestEvent e;
  // Sets the digest and feeds the given input bits at second `now`.
  auto check = [&](uint64_t id, int64_t now, uint8_t in) {
    e.query = id;
    return f->Check(At(now), e, Result{in}).bits;
  };
  const int64_t m = 6000;  // a minute start
  EXPECT_EQ(check(1, m, S | I), S | I);
  EXPECT_EQ(check(1, m + 1, S | I), I | R) << "same digest, same minute";
  EXPECT_EQ(check(2, m + 2, S | I), S | I);
  EXPECT_EQ(check(3, m + 3, S | I), I | R) << "budget of 2 spent";
  EXPECT_EQ(check(4, m + 4, S), S) << "not important: untouched";
  EXPECT_EQ(check(3, m + 60, S | I), S | I) << "budget refilled in the next minute";
  EXPECT_EQ(check(1, m + 61, S | I | A), S | I | A) << "audits have their own budget";
  EXPECT_EQ(check(1, m + 62, S | I | A), S | I | A) << "and no per-digest rule";
  EXPECT_EQ(check(1, m + 63, S | I | A), I | A | R);
  // Sizes below 1 give a dummy filter, which a FilterChain leaves out.
  EXPECT_TRUE(LimitFilter::New(0).value()->Dummy());
}

// The first match samples and audits; the same digest in the same second keeps I | A but loses S
// to R. Once matched, the digest id is remembered, so a non-matching text on that id is still
// audited, while a different id is not.
TEST(AuditFilter, MatchedDigestsStayAuditedOncePerSecond) {
  auto f = AuditFilter::New("secret").value();
  TestEvent e;
  e.text = "find secret things";
  EXPECT_EQ(f->Check(At(100), e, {}).bits, S | I | A);
  EXPECT_EQ(f->Check(At(100), e, {}).bits, I | A | R);
  e.text = "no match now";
  EXPECT_EQ(f->Check(At(101), e, {}).bits, S | I | A) << "audited by its id from now on";
  e.query = 99;
  EXPECT_EQ(f->Check(At(102), e, {}).bits, 0);
  auto bad = AuditFilter::New("(");
  ASSERT_FALSE(bad.ok());
  // rfind(prefix, 0) == 0 is a starts-with check.
  EXPECT_EQ(bad.error().rfind("Invalid audit pattern: ", 0), 0u) << bad.error();
}

// Audits the first event for a digest and user pair; 3599 s later is still too soon, and a further
// 3600 s qualifies again.
TEST(AuditFirst, FirstPerDigestAndUserThenHourly) {
  AuditFirst f(Sketch(100));
  TestEvent e;
  EXPECT_EQ(f.Check(At(10000), e, {}).bits, S | I | A);
  EXPECT_EQ(f.Check(At(10001), e, {}).bits, 0);
  e.user = "alice";
  EXPECT_EQ(f.Check(At(10002), e, {}).bits, S | I | A) << "another user";
  EXPECT_EQ(f.Check(At(10002 + 3599), e, {}).bits, 0);
  EXPECT_EQ(f.Check(At(10002 + 3599 + 3600), e, {}).bits, S | I | A) << "an hour of absence";
}

// New drops id 0 and ids mapped to false; with nothing left it returns a dummy. The default
// TestEvent digest must be 0x1234, since that is the only kept id.
TEST(DebugQueriesFilter, KeepsNonZeroTrueIds) {
  EXPECT_TRUE(DebugQueriesFilter::New({{0, true}, {5, false}})->Dummy());
  auto f = DebugQueriesFilter::New({{0x1234, true}, {5, false}});
  TestEvent e;
  EXPECT_EQ(f->Check(At(0), e, {}).bits, S | I);
  e.query = 5;
  EXPECT_EQ(f->Check(At(0), e, {}).bits, 0);
}

// The deny pattern wins over the allow pattern; a non-empty allow pattern must match, and an empty
// one admits anything not denied.
TEST(PatternFilter, DenyThenAllow) {
  auto f = PatternFilter::New("users", "password").value();
  EXPECT_TRUE(f->CanSample("find users"));
  EXPECT_FALSE(f->CanSample("find users password"));
  EXPECT_FALSE(f->CanSample("find orders"));
  auto deny_only = PatternFilter::New("", "password").value();
  EXPECT_TRUE(deny_only->CanSample("find orders"));
  auto bad = PatternFilter::New("", "[");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("Invalid blacklist pattern: ", 0), 0u);
  EXPECT_EQ(PatternFilter::New("(", "").error().rfind("Invalid whitelist pattern: ", 0), 0u);
}

TEST(SampleStatsChain, SlowQueryGoesThroughTheMinuteRules) {
  FilterOptions o;
  o.sample_rate_limit = 2;
  o.uniform = [] { return 0.0; };  // the probability rule never fires on its own
  auto chain = NewSampleStatsChain(o).value();
  TestEvent e;
  e.duration = seconds(2);
  const int64_t m = 6000;
  EXPECT_EQ(chain->Check(At(m), e).bits, S | I);
  EXPECT_EQ(chain->Check(At(m + 1), e).bits, I | R | D) << "rate limited, then unsampled";
  e.action = "fetch";
  EXPECT_EQ(chain->Check(At(m + 2), e).bits, D);
  e.action = "query";
  e.duration = std::chrono::milliseconds(5);
  EXPECT_EQ(chain->Check(At(m + 3), e).bits, D) << "fast and not drawn";
  e.text = "{\"sampleexplain\":1}";
  e.duration = seconds(2);
  e.query = 77;
  EXPECT_EQ(chain->Check(At(m + 4), e).bits, S | I | D) << "the agent's own queries";
}

// A bad audit or allow pattern fails the chain, as does a rate limit one above
// sketch::MaxCapacity(), with the exact message checked.
TEST(SampleStatsChain, BadOptionsFailTheChain) {
  FilterOptions o;
  o.query_audit_pattern = "(";
  EXPECT_FALSE(NewSampleStatsChain(o).ok());
  o.query_audit_pattern = "";
  o.query_whitelist_pattern = "(";
  EXPECT_FALSE(NewSampleStatsChain(o).ok());
  // A budget beyond the largest sketch used to leave the chain without a limit.
  FilterOptions limit;
  limit.sample_rate_limit = static_cast<int64_t>(sketch::MaxCapacity());
  EXPECT_TRUE(NewSampleStatsChain(limit).ok());
  limit.sample_rate_limit += 1;
  auto chain = NewSampleStatsChain(limit);
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error(), fmt::format("sample-rate-limit must be at most {}, not {}",
                                       sketch::MaxCapacity(), limit.sample_rate_limit));
}

}  // namespace
}  // namespace nb::metrics
