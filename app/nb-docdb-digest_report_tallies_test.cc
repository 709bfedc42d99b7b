/*
 * Checks ReportTallies by feeding built events through Add and reading what Fill writes: the
 * error-code, client and user tables on a small hand-made capture, and the slowest list against a
 * full sort of a generated one.
 */
#include "nb-docdb-digest_report_tallies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

namespace nb::digest_tool {
namespace {

// An operation as the tests write it, times in nanoseconds; an empty origin, user or error means
// none.
struct Op {
  int64_t ts_ns, duration_ns;
  std::string digest, origin, user, error, text;
};

// Verb and database are fixed, so the slowest list's copies of them can be checked.
mongo::MongoQueryEvent Event(const Op& o) {
  mongo::MongoQueryEvent e;
  e.timestamp = mongo::TimePoint(std::chrono::nanoseconds(o.ts_ns));
  e.duration = mongo::Duration(o.duration_ns);
  e.digest = o.digest;
  e.origin = o.origin;
  e.user = o.user;
  e.errors = o.error;
  e.text = o.text;
  e.verb = "find";
  e.database = "db";
  return e;
}

// Adds every op in order to fresh tallies keeping `top`, then fills an empty ReportData.
ReportData Tally(const std::vector<Op>& ops, size_t top) {
  ReportTallies t(top);
  for (const Op& o : ops) {
    mongo::MongoQueryEvent e = Event(o);
    t.Add(e);
  }
  ReportData d;
  t.Fill(d);
  return d;
}

TEST(ReportTallies, ErrorCodesClientsAndUsers) {
  const std::vector<Op> ops = {
      {1, 10, "d2", "10.0.0.1:5", "alice", "E1", ""},
      {2, 20, "d1", "10.0.0.1:6", "alice", "E1", ""},
      {3, 30, "d2", "[::1]:7", "bob", "E2", ""},
      {4, 40, "d3", "10.0.0.1:5", "", "E2", ""},
      {5, 50, "d1", "", "bob", "", ""},
      {6, 60, "d1", "10.0.0.1:6", "alice", "E1", ""},
  };
  const ReportData d = Tally(ops, 25);
  EXPECT_EQ(d.operations, 6u);
  EXPECT_EQ(d.errors, 5u);
  // Most frequent first; the digest that failed with a code most (ties: first by text).
  ASSERT_EQ(d.error_codes.size(), 2u);
  // E1 failed with d2 once and d1 twice: three failures, two digests, d1 most.
  EXPECT_EQ(std::tie(d.error_codes[0].code, d.error_codes[0].count, d.error_codes[0].digests,
                     d.error_codes[0].digest),
            std::make_tuple("E1", 3u, 2u, "d1"));
  // E2 failed once each with d2 and d3; the tie goes to d2 by text.
  EXPECT_EQ(std::tie(d.error_codes[1].code, d.error_codes[1].count, d.error_codes[1].digests,
                     d.error_codes[1].digest),
            std::make_tuple("E2", 2u, 2u, "d2"));
  // Clients by host, their endpoints counted; empty origins and users are not parties.
  EXPECT_EQ(d.clients_total, 2u);
  ASSERT_EQ(d.clients.size(), 2u);
  EXPECT_EQ(d.clients[0].name, "10.0.0.1");
  EXPECT_EQ(d.clients[0].ops, 4u);
  EXPECT_DOUBLE_EQ(d.clients[0].total_ms, 130e-6);
  EXPECT_EQ(d.clients[0].errors, 4u);
  EXPECT_EQ(d.clients[0].connections, 2u);
  EXPECT_EQ(d.clients[1].name, "::1");
  EXPECT_EQ(d.clients[1].connections, 1u);
  EXPECT_EQ(d.users_total, 2u);
  ASSERT_EQ(d.users.size(), 2u);
  EXPECT_EQ(d.users[0].name, "alice");
  EXPECT_EQ(d.users[0].ops, 3u);
  EXPECT_EQ(d.users[0].connections, 0u);
  EXPECT_EQ(d.users[1].name, "bob");
  // Bob's two operations took 30+50 = 80 ns; only the first failed.
  EXPECT_DOUBLE_EQ(d.users[1].total_ms, 80e-6);
  EXPECT_EQ(d.users[1].errors, 1u);

  // With top 1 the lists hold one party but the totals still count both; alice's 90 ns outranks
  // bob's 80 ns.
  const ReportData one = Tally(ops, 1);
  ASSERT_EQ(one.clients.size(), 1u);
  EXPECT_EQ(one.clients_total, 2u);
  EXPECT_EQ(one.users[0].name, "alice");
}

// The kept slowest operations are those a sort of every operation would list
// first: longest first, then earliest, then the first to arrive.
TEST(ReportTallies, SlowestAsAFullSortListsThem) {
  std::vector<Op> ops;
  uint64_t x = 15;
  // A fixed seed makes the same 500 operations on every run.
  for (int i = 0; i < 500; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    const auto r = static_cast<int64_t>(x >> 40);
    // Few distinct durations and times, so that ties occur, each operation told
    // apart by its text.
    ops.push_back({r % 7, (r >> 3) % 40, "d", "10.0.0.1:1", "u", "", "op " + std::to_string(i)});
  }
  std::vector<size_t> order(ops.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so ties keep index order, which is arrival order, the tie-break ReportTallies uses.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (ops[a].duration_ns != ops[b].duration_ns) return ops[a].duration_ns > ops[b].duration_ns;
    return ops[a].ts_ns < ops[b].ts_ns;
  });
  // Sizes below, at and above the 500 operations; 600 keeps all of them.
  for (size_t top : {1u, 7u, 499u, 500u, 600u}) {
    const ReportData d = Tally(ops, top);
    ASSERT_EQ(d.slowest.size(), std::min(top, ops.size())) << top;
    for (size_t i = 0; i < d.slowest.size(); ++i) {
      const Op& want = ops[order[i]];
      EXPECT_EQ(d.slowest[i].text, want.text) << top << " " << i;
      EXPECT_EQ(d.slowest[i].ts_ns, want.ts_ns);
      EXPECT_DOUBLE_EQ(d.slowest[i].duration_ms, static_cast<double>(want.duration_ns) / 1e6);
    }
  }
  // A single event checks that every field is copied into the kept operation.
  const ReportData d = Tally({{7, 9, "d", "o:1", "u", "E", "t"}}, 3);
  ASSERT_EQ(d.slowest.size(), 1u);
  const ReportData::Operation& o = d.slowest[0];
  EXPECT_EQ(std::tie(o.verb, o.database, o.origin, o.user, o.error, o.digest, o.text),
            std::make_tuple("find", "db", "o:1", "u", "E", "d", "t"));
}

}  // namespace
}  // namespace nb::digest_tool
