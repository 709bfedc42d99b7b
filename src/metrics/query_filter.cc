/*
 * Decides for each query event whether it is dropped, sampled, or marked important, unimportant,
 * audited or rate limited, by passing a Result of flag bits through a chain of filters.
 * FilterChain removes dummy filters when it is built and calls the rest in order. Each filter
 * takes the Result so far and returns it with bits added or removed, and the first Drop ends the
 * walk. NewSampleStatsChain fixes the order: eligibility, long running, probability, errors, the
 * per-minute limit, the audit filters, debug ids, dropping unsampled events, and text patterns.
 * Several filters keep per-digest last-seen seconds in sketches, so the chain holds state from one
 * event to the next.
 */
#include "metrics/query_filter.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <random>
#include <string_view>

#include "base/bytes.h"
#include "base/md5.h"
#include "digest/digest_id.h"
#include "log/log.h"

namespace nb::metrics {

namespace {

uint32_t Seconds(WallTime t) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::unique_ptr<sketch::LastSeen32> MustSketch(uint64_t capacity) {
  auto s = sketch::LastSeen32::NewSketch(capacity);
  return s.ok() ? std::move(*s) : nullptr;
}

bool HasExplainTag(const mongo::QueryEvent& e) {
  for (const digest::Tag& t : e.Tags()) {
    if (t.Name == "nbopts" && t.Value == "sampleexplain") return true;
  }
  return false;
}

}  // namespace

std::string Result::String() const {
  // With no bit set the result prints as PASSTHROUGH. Otherwise the set flags are joined with '|',
  // for example [SAMPLE|IMPORTANT].
  if (bits == 0) return "[PASSTHROUGH]";
  std::vector<std::string_view> names;
  if (Drop()) names.push_back("DROP");
  if (Sample()) names.push_back("SAMPLE");
  if (Important()) names.push_back("IMPORTANT");
  if (Unimportant()) names.push_back("UNIMPORTANT");
  if (Audit()) names.push_back("AUDIT");
  if (RateLimited()) names.push_back("RATELIMITED");
  return fmt::format("[{}]", fmt::join(names, "|"));
}

FilterChain::FilterChain(std::vector<std::unique_ptr<Filter>> filters) {
  for (auto& f : filters) {
    // Null and dummy filters are left out here, so Check never calls them.
    if (f && !f->Dummy()) filters_.push_back(std::move(f));
  }
}

Result FilterChain::Check(WallTime now, mongo::QueryEvent& e) {
  Result r;
  for (auto& f : filters_) {
    r = f->Check(now, e, r);
    // A Drop from any filter stops the chain, so later filters never see that event.
    if (r.Drop()) break;
  }
  return r;
}

Result EligibleFilter::Check(WallTime, mongo::QueryEvent& e, Result r) {
  const std::string_view action = e.Action();
  if (action != "query" && action != "execute") return r.With(Result::kDrop);
  if (e.IsCursorOp()) return r.With(Result::kDrop);
  if (e.TextIsEmpty()) r = r.With(Result::kUnimportant);
  if (HasExplainTag(e)) return r.With(Result::kDrop);
  return r;
}

Result LongRunningFilter::Check(WallTime, mongo::QueryEvent& e, Result r) {
  const mongo::Duration d = e.GetDuration();
  if (std::chrono::duration<double>(d).count() > threshold_) {
    return r.With(Result::kSample | Result::kImportant);
  }
  if (d.count() == 0 || d.count() == 1000) return r.With(Result::kUnimportant);
  return r;
}

ProbabilityFilter::ProbabilityFilter(double sample_interval,
                                     std::unique_ptr<sketch::LastSeen32> sketch,
                                     std::function<double()> uniform)
    : sample_interval_(sample_interval),
      sketch_(std::move(sketch)),
      uniform_(std::move(uniform)),
      gen_(uniform_ ? 0 : std::random_device{}()) {}

Result ProbabilityFilter::Check(WallTime now, mongo::QueryEvent& e, Result r) {
  const sketch::LastSeen32::Slots slots = sketch_->SlotsOf(e.QueryID());
  const uint32_t last = slots.Least();
  const uint32_t n = Seconds(now);
  // An event already seen this second is returned unchanged, and its slot is not written again.
  if (last == n) return r;
  const double delta = static_cast<uint32_t>(n - last);
  // Unimportant events seen again within the interval are not sampled and do not refresh their
  // slot.
  if (r.Unimportant() && delta < sample_interval_) return r;
  // delta is the number of seconds since this digest was last checked. With an interval of 60, a
  // digest last checked 30 s ago is sampled when 0.5 >= 1 - u, that is, when the draw u is at
  // least 0.5.
  if (delta / sample_interval_ >= 1 - Uniform()) {
    // At most five events a second gain Sample here. The count restarts when the second changes.
    if (rate_limit_time_ != n) {
      rate_limit_time_ = n;
      rate_limit_remaining_ = 5;
    }
    if (rate_limit_remaining_ > 0) {
      --rate_limit_remaining_;
      r = r.With(Result::kSample);
    }
  }
  // The slot is updated whether or not the event was sampled, so delta measures the time since the
  // last check, not since the last sample.
  slots.Set(n);
  return r;
}

Result ErrorFilter::Check(WallTime, mongo::QueryEvent& e, Result r) {
  static const uint64_t kMalformed = digest::DigestID("malformed query");
  if (!e.Error().empty() || e.Warnings() != 0) return r.With(Result::kSample | Result::kImportant);
  if (e.QueryID() == kMalformed) {
    // A malformed query with no text is dropped. With text, it is kept as an important sample.
    return e.TextIsEmpty() ? r.With(Result::kDrop) : r.With(Result::kSample | Result::kImportant);
  }
  return r;
}

base::Result<std::unique_ptr<Filter>> LimitFilter::New(int64_t n) {
  using R = base::Result<std::unique_ptr<Filter>>;
  if (n < 1) return R(std::make_unique<DummyFilter>());
  // The budget is also the capacity of the per-digest sketch.
  auto sketch = sketch::LastSeen32::NewSketch(static_cast<uint64_t>(n));
  if (!sketch.ok()) {
    return R::Error(
        fmt::format("sample-rate-limit must be at most {}, not {}", sketch::MaxCapacity(), n));
  }
  return R(std::make_unique<LimitFilter>(static_cast<uint32_t>(n), std::move(*sketch)));
}

LimitFilter::LimitFilter(uint32_t n, std::unique_ptr<sketch::LastSeen32> sketch)
    : sampled_(std::move(sketch)), remaining_(n), audited_remaining_(n), max_(n) {}

Result LimitFilter::Check(WallTime now, mongo::QueryEvent& e, Result r) {
  if (!r.Sample() || !r.Important()) return r;
  const bool audit = r.Audit();
  uint32_t& budget = audit ? audited_remaining_ : remaining_;
  const uint32_t m = Seconds(now) / 60;
  const uint64_t id = e.QueryID();
  // Both budgets refill to max_ when the minute changes. The empty-budget check runs only in the
  // else branch, so the first event of a new minute always gets past it.
  if (m != last_) {
    last_ = m;
    remaining_ = audited_remaining_ = max_;
  } else if (budget == 0) {
    log::Debugf("rate limiting sample for {:016x}/{}", id, e.Action());
    return r.Without(Result::kSample).With(Result::kRateLimited);
  }
  if (!audit) {
    // Non-audit samples also pass at most once per digest per minute, because the sketch holds the
    // minute of each digest's last sample.
    if (sampled_->Lookup(id) == last_) return r.Without(Result::kSample).With(Result::kRateLimited);
    sampled_->Update(id, last_);
  }
  // Audited events draw on their own budget, so audits do not use up the ordinary samples.
  --budget;
  return r;
}

base::Result<std::unique_ptr<Filter>> AuditFilter::New(const std::string& pattern) {
  auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
  if (!re->ok())
    return base::Result<std::unique_ptr<Filter>>::Error("Invalid audit pattern: " + re->error());
  return std::unique_ptr<Filter>(std::make_unique<AuditFilter>(std::move(re), MustSketch(128)));
}

AuditFilter::AuditFilter(std::unique_ptr<RE2> pattern, std::unique_ptr<sketch::LastSeen32> sampled)
    : sampled_(std::move(sampled)), pattern_(std::move(pattern)) {}

Result AuditFilter::Check(WallTime now, mongo::QueryEvent& e, Result r) {
  const uint64_t id = e.QueryID();
  // A digest whose text matched is remembered, so its later events skip the regex. Digests that
  // did not match are tested again on every event.
  if (!audited_.contains(id)) {
    if (!RE2::PartialMatch(e.Text(), *pattern_)) return r;
    audited_.insert(id);
  }
  const uint32_t n = Seconds(now);
  // Only one audit sample per digest per second is taken. Later events in that second stay
  // important and audited but are marked rate limited.
  if (sampled_->Lookup(id) < n) {
    sampled_->Update(id, n);
    return r.With(Result::kSample | Result::kImportant | Result::kAudit);
  }
  return r.With(Result::kImportant | Result::kAudit | Result::kRateLimited);
}

Result AuditFirst::Check(WallTime now, mongo::QueryEvent& e, Result r) {
  std::string buf(8, '\0');
  base::StoreBE64(reinterpret_cast<uint8_t*>(buf.data()), e.QueryID());
  buf += e.User();
  // The key is the first 8 bytes of the MD5 of the big-endian digest id followed by the user name,
  // so each digest and user pair gets its own slot.
  const uint64_t key = base::LoadBE64(base::Md5(base::AsBytes(buf)).data());
  const uint32_t n = Seconds(now);
  const uint32_t prev = sketch_->LookupAndUpdate(key, n);
  // A pair seen again within 3600 s passes through unchanged. An event after an hour or more of
  // silence is sampled, important and audited.
  if (static_cast<uint32_t>(n - prev) < 3600) return r;
  return r.With(Result::kSample | Result::kImportant | Result::kAudit);
}

std::unique_ptr<Filter> DebugQueriesFilter::New(const std::map<uint64_t, bool>& ids) {
  std::set<uint64_t> kept;
  for (const auto& [id, on] : ids) {
    // Id 0 and ids set to false are dropped. If none are left, the filter is a dummy, which the
    // chain removes.
    if (id != 0 && on) kept.insert(id);
  }
  if (kept.empty()) return std::make_unique<DummyFilter>();
  return std::make_unique<DebugQueriesFilter>(std::move(kept));
}

Result DebugQueriesFilter::Check(WallTime, mongo::QueryEvent& e, Result r) {
  return ids_.contains(e.QueryID()) ? r.With(Result::kSample | Result::kImportant) : r;
}

Result DropNimbaraQueriesFilter::Check(WallTime, mongo::QueryEvent& e, Result r) {
  return e.Text().find("sampleexplain") != std::string_view::npos ? r.With(Result::kDrop) : r;
}

base::Result<std::unique_ptr<PatternFilter>> PatternFilter::New(const std::string& whitelist,
                                                                const std::string& blacklist) {
  using R = base::Result<std::unique_ptr<PatternFilter>>;
  std::unique_ptr<RE2> white, black;
  if (!whitelist.empty()) {
    white = std::make_unique<RE2>(whitelist, RE2::Quiet);
    if (!white->ok()) return R::Error("Invalid whitelist pattern: " + white->error());
  }
  if (!blacklist.empty()) {
    black = std::make_unique<RE2>(blacklist, RE2::Quiet);
    if (!black->ok()) return R::Error("Invalid blacklist pattern: " + black->error());
  }
  return std::make_unique<PatternFilter>(std::move(white), std::move(black));
}

bool PatternFilter::CanSample(std::string_view text) const {
  if (blacklist_ && RE2::PartialMatch(text, *blacklist_)) return false;
  if (whitelist_ && !RE2::PartialMatch(text, *whitelist_)) return false;
  return true;
}

Result PatternFilter::Check(WallTime, mongo::QueryEvent& e, Result r) {
  return CanSample(e.Text()) ? r : r.With(Result::kDrop);
}

base::Result<std::unique_ptr<FilterChain>> NewSampleStatsChain(const FilterOptions& o) {
  using R = base::Result<std::unique_ptr<FilterChain>>;
  std::vector<std::unique_ptr<Filter>> chain;
  chain.push_back(std::make_unique<EligibleFilter>());
  // Each optional filter is added only when its setting turns it on. A filter that fails to build
  // ends the whole chain with that error.
  if (o.sample_min_family_time > 0) {
    chain.push_back(std::make_unique<LongRunningFilter>(o.sample_min_family_time));
  }
  if (o.sample_interval >= 1 && o.max_sample_slots > 0) {
    auto sketch = sketch::LastSeen32::NewSketch(static_cast<uint64_t>(o.max_sample_slots));
    if (!sketch.ok()) return sketch.status();
    chain.push_back(
        std::make_unique<ProbabilityFilter>(o.sample_interval, std::move(*sketch), o.uniform));
  }
  chain.push_back(std::make_unique<ErrorFilter>());
  auto limit = LimitFilter::New(o.sample_rate_limit);
  if (!limit.ok()) return limit.status();
  chain.push_back(std::move(*limit));
  if (!o.query_audit_pattern.empty()) {
    auto audit = AuditFilter::New(o.query_audit_pattern);
    if (!audit.ok()) return audit.status();
    chain.push_back(std::move(*audit));
  }
  if (o.enable_audit_first_filter) {
    auto sketch = sketch::LastSeen32::NewSketch(static_cast<uint64_t>(o.max_sample_slots));
    if (!sketch.ok()) return sketch.status();
    chain.push_back(std::make_unique<AuditFirst>(std::move(*sketch)));
  }
  chain.push_back(DebugQueriesFilter::New(o.debug_queries));
  chain.push_back(std::make_unique<DropUnsampledFilter>());
  chain.push_back(std::make_unique<DropNimbaraQueriesFilter>());
  if (!o.query_whitelist_pattern.empty() || !o.query_blacklist_pattern.empty()) {
    auto pattern = PatternFilter::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
    if (!pattern.ok()) return pattern.status();
    chain.push_back(std::move(*pattern));
  }
  return R(std::make_unique<FilterChain>(std::move(chain)));
}

}  // namespace nb::metrics
