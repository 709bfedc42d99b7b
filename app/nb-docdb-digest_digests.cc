#include "nb-docdb-digest_digests.h"

#include <algorithm>
#include <span>

#include "metrics/exact_quantile.h"

namespace nb::digest_tool {

int64_t DigestRow::QuantileNs(double q) const {
  std::vector<int64_t> d = durations_ns;
  return metrics::ExactQuantile(std::span<int64_t>(d), q);
}

void DigestTable::Add(const std::shared_ptr<mongo::QueryEvent>& ev) {
  mongo::QueryEvent& e = *ev;
  const uint64_t id = e.QueryID();
  std::string digest(e.Digest());
  auto [it, added] = rows_.try_emplace({id, digest});
  DigestRow& r = it->second;
  if (added) {
    r.query_id = id;
    r.digest = std::move(digest);
  }
  const int64_t ns = e.GetDuration().count();
  r.durations_ns.push_back(ns);
  r.total_ns += ns;
  if (!e.Error().empty()) ++r.errors;
  if (ns > r.max_ns) {
    r.max_ns = ns;
    if (keep_samples_) r.slowest = ev;
  }
}

std::vector<const DigestRow*> DigestTable::Ranked() const {
  std::vector<const DigestRow*> order;
  order.reserve(rows_.size());
  for (const auto& [key, r] : rows_) order.push_back(&r);
  std::sort(order.begin(), order.end(), [](const DigestRow* a, const DigestRow* b) {
    if (a->total_ns != b->total_ns) return a->total_ns > b->total_ns;
    if (a->Count() != b->Count()) return a->Count() > b->Count();
    return a->digest < b->digest;
  });
  return order;
}

}  // namespace nb::digest_tool
