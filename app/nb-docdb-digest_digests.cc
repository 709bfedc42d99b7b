#include "nb-docdb-digest_digests.h"

#include <algorithm>
#include <span>

#include "metrics/exact_quantile.h"

namespace nb::digest_tool {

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
  const std::pair<uint64_t, std::string_view> key{e.QueryID(), e.Digest()};
  auto it = rows_.lower_bound(key);
  if (it == rows_.end() || rows_.key_comp()(key, it->first)) {
    it = rows_.emplace_hint(it, std::pair<uint64_t, std::string>(key), DigestRow{});
    it->second.query_id = key.first;
    it->second.digest = key.second;
  }
  DigestRow& r = it->second;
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
