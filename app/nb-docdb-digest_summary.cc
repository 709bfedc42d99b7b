// Mode "summary": a plain-text table of the capture's digests, longest total
// time first (ties: more calls first, then by digest text). Latencies are in
// milliseconds; p99 is exact over every duration seen for the digest, by the
// rank rule of the agent's percentiles.

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "nb-docdb-digest_digests.h"
#include "nb-docdb-digest_modes.h"

namespace nb::digest_tool {

namespace {

class SummaryMode : public QueryEventMode {
 protected:
  void Consume(const std::shared_ptr<mongo::QueryEvent>& ev) override { table_.Add(ev); }

  void Done() override {
    std::string out = fmt::format("{:>8} {:>12} {:>10} {:>10} {:>7}  {}\n", "count", "total_ms",
                                  "mean_ms", "p99_ms", "errors", "digest");
    for (const DigestRow* r : table_.Ranked()) {
      out += fmt::format("{:>8} {:>12.3f} {:>10.3f} {:>10.3f} {:>7}  {}\n", r->Count(),
                         Ms(r->total_ns), r->MeanMs(), Ms(r->QuantilesNs({0.99})[0]), r->errors,
                         r->digest);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }

 private:
  DigestTable table_{false};
};

}  // namespace

std::unique_ptr<Mode> MakeSummaryMode() { return std::make_unique<SummaryMode>(); }

}  // namespace nb::digest_tool
