/*
 * Groups query events into one row per (query id, digest). first_ maps an id to 1 plus its first
 * row, and next_ chains the further rows that share the id, so an event walks only its id's short
 * chain. Ranked returns pointers into rows_, which a later Add may move when the vector grows.
 */
#include "nb-docdb-digest_digests.h"

#include <algorithm>
#include <span>

#include "metrics/exact_quantile.h"

namespace nb::digest_tool {

// ExactQuantile takes a mutable span, so it works on the copy `d`, made once for all of `qs`.
// durations_ns keeps its arrival order.
std::vector<int64_t> DigestRow::QuantilesNs(std::initializer_list<double> qs) const {
  std::vector<int64_t> d = durations_ns;
  std::vector<int64_t> out;
  out.reserve(qs.size());
  for (double q : qs) out.push_back(metrics::ExactQuantile(std::span<int64_t>(d), q));
  return out;
}

std::string DigestRow::Sample() const {
  return slowest && !slowest->TextIsEmpty() ? std::string(slowest->Text()) : std::string();
}

void DigestTable::Add(const std::shared_ptr<mongo::QueryEvent>& ev) {
  const mongo::QueryEvent& e = *ev;
  const uint64_t id = e.QueryID();
  const std::string_view digest = e.Digest();
  // A 0 link ends the chain. Example: id 1 with row 0 "a" and row 4 "b" has first_=1, next_[0]=5,
  // next_[4]=0. Looking for "c" stops at next_[4], which becomes 6 for the new row 5.
  uint32_t* link = &first_.TryEmplace(id);
  while (*link != 0 && rows_[*link - 1].digest != digest) link = &next_[*link - 1];
  const size_t row = *link != 0 ? *link - 1 : rows_.size();
  if (row == rows_.size()) {
    // `link` may point into `next_`: written before it grows.
    *link = static_cast<uint32_t>(row + 1);
    rows_.push_back(DigestRow{.query_id = id, .digest = std::string(digest)});
    next_.push_back(0);
  }
  DigestRow& r = rows_[row];
  const int64_t ns = e.GetDuration().count();
  r.durations_ns.push_back(ns);
  r.total_ns += ns;
  if (!e.Error().empty()) ++r.errors;
  // max_ns starts at INT64_MIN, so the first event always sets it. The strict > keeps the first of
  // equal durations as the sample.
  if (ns > r.max_ns) {
    r.max_ns = ns;
    if (keep_samples_) r.slowest = ev;
  }
}

std::vector<const DigestRow*> DigestTable::Ranked() const {
  std::vector<const DigestRow*> order;
  order.reserve(rows_.size());
  for (const DigestRow& r : rows_) order.push_back(&r);
  // First by (id, digest), then ranked: rows that tie on every rank key come
  // out in that order.
  std::sort(order.begin(), order.end(), [](const DigestRow* a, const DigestRow* b) {
    if (a->query_id != b->query_id) return a->query_id < b->query_id;
    return a->digest < b->digest;
  });
  // Rank order is total desc, then count desc, then digest. In the test the totals are 30, 23 and
  // 12 ns, giving b (id 1), then a, then b (id 2).
  std::sort(order.begin(), order.end(), [](const DigestRow* a, const DigestRow* b) {
    if (a->total_ns != b->total_ns) return a->total_ns > b->total_ns;
    if (a->Count() != b->Count()) return a->Count() > b->Count();
    return a->digest < b->digest;
  });
  return order;
}

}  // namespace nb::digest_tool
