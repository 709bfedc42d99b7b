/*
 * Tallies query events one at a time into counters per error code (and per digest failing with
 * it), per client endpoint and per user, plus a bounded heap of the slowest operations. Fill then
 * turns these into the report's tables. Every Add must come before the Fill that should see it.
 * Fill leaves the tallies unchanged and works on a copy of the heap. Endpoints stay apart while
 * adding and are folded into hosts only in Fill, where each host counts its distinct endpoints as
 * connections.
 */
#include "nb-docdb-digest_report_tallies.h"

#include <algorithm>
#include <set>
#include <utility>

#include "nb-docdb-digest_modes.h"
#include "net/dial.h"

namespace nb::digest_tool {

namespace {

// The client's address without its port ("[::1]:5" gives "::1").
std::string ClientHost(const std::string& origin) {
  // An origin that does not split is kept whole as its host.
  base::Result<std::pair<std::string, std::string>> hp = net::SplitHostPort(origin);
  return hp.ok() ? hp->first : origin;
}

// A client host's or user's totals, summed from the per-endpoint or per-user Tally values;
// endpoints stays empty for users, so their connections count is zero.
struct PartyTally {
  uint64_t ops = 0;
  int64_t total_ns = 0;
  uint64_t errors = 0;
  std::set<std::string> endpoints;
};

// The `top` parties with the longest total time (ties: more operations, then name).
std::vector<ReportData::Party> RankParties(const std::map<std::string, PartyTally>& tallies,
                                           size_t top) {
  std::vector<ReportData::Party> rows;
  for (const auto& [name, t] : tallies) {
    rows.push_back({name, t.ops, Ms(t.total_ns), t.errors, t.endpoints.size()});
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.total_ms != b.total_ms) return a.total_ms > b.total_ms;
    if (a.ops != b.ops) return a.ops > b.ops;
    return a.name < b.name;
  });
  // A `top` of zero leaves the list empty.
  if (rows.size() > top) rows.resize(top);
  return rows;
}

}  // namespace

// A strict order: seq differs for every event, so no two kept operations tie and the kept set is
// what a full sort would put first.
bool ReportTallies::Before(const Slow& a, const Slow& b) {
  if (a.duration_ns != b.duration_ns) return a.duration_ns > b.duration_ns;
  if (a.op.ts_ns != b.op.ts_ns) return a.op.ts_ns < b.op.ts_ns;
  return a.seq < b.seq;
}

void ReportTallies::Add(mongo::QueryEvent& e) {
  // The first event gets seq 0.
  const uint64_t seq = operations_++;
  const int64_t ns = e.GetDuration().count();
  const std::string_view error = e.Error();
  const bool failed = !error.empty();
  errors_ += failed;
  if (failed) {
    // Each code also counts per digest, so Fill can name the digest that failed with it most.
    CodeTally& c = TextEntry(codes_, error);
    ++c.count;
    ++TextEntry(c.by_digest, e.Digest());
  }
  // An empty origin or user keeps the event out of that table only, so the parties' ops can sum to
  // less than operations_.
  for (auto [tallies, key] : {std::pair{&origins_, e.Origin()}, {&users_, e.User()}}) {
    if (key.empty()) continue;
    Tally& t = TextEntry(*tallies, key);
    ++t.ops;
    t.total_ns += ns;
    t.errors += failed;
  }

  Slow s;
  s.duration_ns = ns;
  s.seq = seq;
  s.op.ts_ns = Nanos(e.Timestamp());
  const bool full = slowest_.size() >= top_;
  // Only the cheap fields are set before this test, so an event that does not rank before the
  // heap's last-listed operation is dropped without copying any strings.
  if (full && !Before(s, slowest_.front())) return;
  s.op.verb = e.Verb();
  s.op.database = e.Database();
  s.op.origin = e.Origin();
  s.op.user = e.User();
  s.op.error = error;
  s.op.digest = e.Digest();
  if (!e.TextIsEmpty()) s.op.text = e.Text();
  if (full) {
    // pop_heap moves the evicted front to the back, the new operation overwrites it, and the
    // push_heap below restores the heap; e.g. with top 2 holding 30 ns and 20 ns, a 25 ns event
    // replaces the 20 ns one.
    std::pop_heap(slowest_.begin(), slowest_.end(), Before);
    slowest_.back() = std::move(s);
  } else {
    slowest_.push_back(std::move(s));
  }
  std::push_heap(slowest_.begin(), slowest_.end(), Before);
}

void ReportTallies::Fill(ReportData& d) const {
  d.operations = operations_;
  d.errors = errors_;
  for (const auto& [code, c] : codes_) {
    // The digest that failed with the code most (ties: the first by text).
    auto most = std::max_element(c.by_digest.begin(), c.by_digest.end(), [](auto& a, auto& b) {
      // Lower count, or equal count and greater text, counts as less, so ties go to the smaller
      // text; by_digest is never empty, because every failure adds to it.
      return a.second != b.second ? a.second < b.second : a.first > b.first;
    });
    d.error_codes.push_back({code, c.count, c.by_digest.size(), most->first});
  }
  // Stable, so codes of equal count stay in codes_'s order, by code text.
  std::stable_sort(d.error_codes.begin(), d.error_codes.end(),
                   [](const auto& a, const auto& b) { return a.count > b.count; });

  std::map<std::string, PartyTally> clients, users;
  auto add = [](PartyTally& p, const Tally& t) {
    p.ops += t.ops;
    p.total_ns += t.total_ns;
    p.errors += t.errors;
  };
  for (const auto& [origin, t] : origins_) {
    std::string host = ClientHost(origin);
    // An origin whose host part is empty forms no client.
    if (host.empty()) continue;
    PartyTally& p = clients[std::move(host)];
    add(p, t);
    p.endpoints.insert(origin);
  }
  for (const auto& [user, t] : users_) add(users[user], t);
  // The totals count every party, before RankParties cuts the lists to `top`.
  d.clients_total = clients.size();
  d.users_total = users.size();
  d.clients = RankParties(clients, top_);
  d.users = RankParties(users, top_);

  std::vector<Slow> slowest = slowest_;
  // Ascending by Before puts the operation listed first at the front.
  std::sort_heap(slowest.begin(), slowest.end(), Before);
  for (Slow& s : slowest) {
    s.op.duration_ms = Ms(s.duration_ns);
    d.slowest.push_back(std::move(s.op));
  }
}

}  // namespace nb::digest_tool
