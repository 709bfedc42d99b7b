// Mode "summary": a plain-text table of the capture's digests, longest total
// time first (ties: more calls first, then by digest text). Latencies are in
// milliseconds; p99 is exact over every duration seen for the digest, by the
// rank rule of the agent's percentiles.

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "nb-docdb-digest_digests.h"
#include "nb-docdb-digest_modes.h"

namespace nb::digest_tool {

namespace {

// `text` right-aligned in `width` columns, as "{:>width}" writes it.
void AppendRight(std::string& out, std::string_view text, size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
}

// A count as "{:>width}" writes it.
void AppendCount(std::string& out, uint64_t v, size_t width) {
  char buf[24];
  AppendRight(out, std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v).ptr), width);
}

// Milliseconds as "{:>width.3f}" writes them: three decimals, correctly
// rounded (ties to even, as fmt does).
void AppendMs(std::string& out, double ms, size_t width) {
  char buf[400];  // the widest double in fixed notation, 309 digits and 3 decimals
  const auto r = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed, 3);
  AppendRight(out, std::string_view(buf, r.ptr), width);
}

class SummaryMode : public QueryEventMode {
 protected:
  void Consume(const std::shared_ptr<mongo::QueryEvent>& ev) override { table_.Add(ev); }

  void Done() override {
    std::string out = fmt::format("{:>8} {:>12} {:>10} {:>10} {:>7}  {}\n", "count", "total_ms",
                                  "mean_ms", "p99_ms", "errors", "digest");
    // Rows written by hand: a general formatter took several thousand
    // instructions per row, and a capture has thousands of digests.
    for (const DigestRow* r : table_.Ranked()) {
      AppendCount(out, r->Count(), 8);
      out.push_back(' ');
      AppendMs(out, Ms(r->total_ns), 12);
      out.push_back(' ');
      AppendMs(out, r->MeanMs(), 10);
      out.push_back(' ');
      AppendMs(out, Ms(r->QuantilesNs({0.99})[0]), 10);
      out.push_back(' ');
      AppendCount(out, r->errors, 7);
      out.append("  ").append(r->digest).push_back('\n');
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }

 private:
  DigestTable table_{false};
};

}  // namespace

std::unique_ptr<Mode> MakeSummaryMode() { return std::make_unique<SummaryMode>(); }

}  // namespace nb::digest_tool
