// Mode "summary": a plain-text table of the capture's digests, longest total
// time first (ties: more calls first, then by digest text). Latencies are in
// milliseconds; p99 is exact over every duration seen for the digest, by the
// rank rule the agent's per-second metrics use.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "metrics/exact_quantile.h"
#include "nb-docdb-digest_modes.h"

namespace nb::digest_tool {

namespace {

struct DigestRow {
  std::string digest;
  std::vector<int64_t> durations_ns;
  int64_t total_ns = 0;
  uint64_t errors = 0;
};

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

int64_t P99(std::vector<int64_t> d) { return metrics::ExactQuantile(std::span<int64_t>(d), 0.99); }

class SummaryMode : public QueryEventMode {
 protected:
  void Consume(const std::shared_ptr<mongo::QueryEvent>& ev) override {
    mongo::QueryEvent& e = *ev;
    DigestRow& r = rows_[{e.QueryID(), e.Digest()}];
    if (r.digest.empty()) r.digest = e.Digest();
    const int64_t ns = e.GetDuration().count();
    r.durations_ns.push_back(ns);
    r.total_ns += ns;
    if (!e.Error().empty()) ++r.errors;
  }

  void Done() override {
    std::vector<const DigestRow*> order;
    for (const auto& [key, r] : rows_) order.push_back(&r);
    std::sort(order.begin(), order.end(), [](const DigestRow* a, const DigestRow* b) {
      if (a->total_ns != b->total_ns) return a->total_ns > b->total_ns;
      if (a->durations_ns.size() != b->durations_ns.size()) {
        return a->durations_ns.size() > b->durations_ns.size();
      }
      return a->digest < b->digest;
    });
    std::string out = fmt::format("{:>8} {:>12} {:>10} {:>10} {:>7}  {}\n", "count", "total_ms",
                                  "mean_ms", "p99_ms", "errors", "digest");
    for (const DigestRow* r : order) {
      const size_t n = r->durations_ns.size();
      out += fmt::format("{:>8} {:>12.3f} {:>10.3f} {:>10.3f} {:>7}  {}\n", n, Ms(r->total_ns),
                         Ms(r->total_ns) / static_cast<double>(n), Ms(P99(r->durations_ns)),
                         r->errors, r->digest);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }

 private:
  std::map<std::pair<uint64_t, std::string>, DigestRow> rows_;
};

}  // namespace

std::unique_ptr<Mode> MakeSummaryMode() { return std::make_unique<SummaryMode>(); }

}  // namespace nb::digest_tool
