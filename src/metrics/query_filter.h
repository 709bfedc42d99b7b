// The sampling filters that decide which query events become full-text
// samples. SampleStats runs each event through one chain; each filter sees
// the event and the result so far and may add flags. The chain stops at the
// first DROP.
//
// Not thread-safe: the chain and its filters belong to the SampleStats task.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "metrics/sketch.h"
#include "mongo/query_event.h"

namespace nb::metrics {

struct Result {
  static constexpr uint8_t kDrop = 0x01;
  static constexpr uint8_t kSample = 0x02;
  static constexpr uint8_t kImportant = 0x04;
  static constexpr uint8_t kAudit = 0x08;  // only together with kImportant
  static constexpr uint8_t kRateLimited = 0x10;
  static constexpr uint8_t kUnimportant = 0x20;  // counts only without kImportant

  uint8_t bits = 0;

  bool Drop() const { return bits & kDrop; }
  bool Sample() const { return bits & kSample; }
  bool Important() const { return bits & kImportant; }
  bool Audit() const { return (bits & (kImportant | kAudit)) == (kImportant | kAudit); }
  bool RateLimited() const { return bits & kRateLimited; }
  bool Unimportant() const { return (bits & kUnimportant) && !(bits & kImportant); }
  Result With(uint8_t b) const { return {static_cast<uint8_t>(bits | b)}; }
  Result Without(uint8_t b) const { return {static_cast<uint8_t>(bits & ~b)}; }
  // "[PASSTHROUGH]" or "[SAMPLE|IMPORTANT|...]".
  std::string String() const;
  bool operator==(const Result&) const = default;
};

using WallTime = std::chrono::system_clock::time_point;

class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(WallTime now, mongo::QueryEvent& e, Result r) = 0;
  // A filter an option turned off: the chain leaves it out.
  virtual bool Dummy() const { return false; }
};

class FilterChain {
 public:
  // Leaves out absent and dummy filters.
  explicit FilterChain(std::vector<std::unique_ptr<Filter>> filters);
  Result Check(WallTime now, mongo::QueryEvent& e);
  size_t size() const { return filters_.size(); }

 private:
  std::vector<std::unique_ptr<Filter>> filters_;
};

// The filter that changes nothing, standing in where an option turns one off.
class DummyFilter : public Filter {
 public:
  Result Check(WallTime, mongo::QueryEvent&, Result r) override { return r; }
  bool Dummy() const override { return true; }
};

class EligibleFilter : public Filter {
 public:
  Result Check(WallTime now, mongo::QueryEvent& e, Result r) override;
};

class LongRunningFilter : public Filter {
 public:
  explicit LongRunningFilter(double threshold_seconds) : threshold_(threshold_seconds) {}
  Result Check(WallTime now, mongo::QueryEvent& e, Result r) override;

 private:
  double threshold_;
};

// Samples a digest seen again after d seconds with probability
// d / sample_interval, at most five times per second.
class ProbabilityFilter : public Filter {
 public:
  // `uniform` draws from [0, 1); a randomly seeded generator when absent.
  ProbabilityFilter(double sample_interval, std::unique_ptr<sketch::LastSeen32> sketch,
                    std::function<double()> uniform = nullptr);
  Result Check(WallTime now, mongo::QueryEvent& e, Result r) override;

 private:
  // The next draw: the generator is called directly, not through a
  // std::function, unless a caller supplied its own.
  double Uniform() { return uniform_ ? uniform_() : dist_(gen_); }

  double sample_interval_;
  std::unique_ptr<sketch::LastSeen32> sketch_;
  std::function<double()> uniform_;
  std::mt19937_64 gen_;
  std::uniform_real_distribution<double> dist_{0, 1};
  uint32_t rate_limit_time_ = 0;
  uint32_t rate_limit_remaining_ = 0;
};

class ErrorFilter : public Filter {
 public:
  Result Check(WallTime now, mongo::QueryEvent& e, Result r) override;
};

// Per-minute budgets for important samples (a separate one for audits) and
// one important sample per digest per minute.
class LimitFilter : public Filter {
 public:
  // A dummy filter for n < 1; fails when n is above the largest sketch.
  static base::Result<std::unique_ptr<Filter>> New(int64_t n);
  LimitFilter(uint32_t n, std::unique_ptr<sketch::LastSeen32> sketch);
  Result Check(WallTime now, mongo::QueryEvent& e, Result r) override;

 private:
  std::unique_ptr<sketch::LastSeen32> sampled_;
  uint32_t last_ = 0;
  uint32_t remaining_;
  uint32_t audited_remaining_;
  uint32_t max_;
};

// Audits every digest whose text ever matched the pattern, at most one sample
// per second each.
class AuditFilter : public Filter {
 public:
  // Fails with "Invalid audit pattern: " and the expression error.
  static base::Result<std::unique_ptr<Filter>> New(const std::string& pattern);
  AuditFilter(std::unique_ptr<RE2> pattern, std::unique_ptr<sketch::LastSeen32> sampled);
  Result Check(WallTime now, mongo::QueryEvent& e, Result r) override;

 private:
  std::unique_ptr<sketch::LastSeen32> sampled_;
  std::set<uint64_t> audited_;
  std::unique_ptr<RE2> pattern_;
};

// Audits the first event of a digest for a user, and the first after an hour
// without one.
class AuditFirst : public Filter {
 public:
  explicit AuditFirst(std::unique_ptr<sketch::LastSeen32> sketch) : sketch_(std::move(sketch)) {}
  Result Check(WallTime now, mongo::QueryEvent& e, Result r) override;

 private:
  std::unique_ptr<sketch::LastSeen32> sketch_;
};

class DebugQueriesFilter : public Filter {
 public:
  // Keeps the non-zero ids set to true; a dummy filter when none remain.
  static std::unique_ptr<Filter> New(const std::map<uint64_t, bool>& ids);
  explicit DebugQueriesFilter(std::set<uint64_t> ids) : ids_(std::move(ids)) {}
  Result Check(WallTime now, mongo::QueryEvent& e, Result r) override;

 private:
  std::set<uint64_t> ids_;
};

class DropUnsampledFilter : public Filter {
 public:
  Result Check(WallTime, mongo::QueryEvent&, Result r) override {
    return r.Sample() ? r : r.With(Result::kDrop);
  }
};

// Drops the agent's own explain queries by their text.
class DropNimbaraQueriesFilter : public Filter {
 public:
  Result Check(WallTime now, mongo::QueryEvent& e, Result r) override;
};

class PatternFilter : public Filter {
 public:
  // Empty texts leave that list out. Fails with "Invalid whitelist pattern: "
  // or "Invalid blacklist pattern: " and the expression error.
  static base::Result<std::unique_ptr<PatternFilter>> New(const std::string& whitelist,
                                                          const std::string& blacklist);
  PatternFilter(std::unique_ptr<RE2> whitelist, std::unique_ptr<RE2> blacklist)
      : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}
  bool CanSample(std::string_view text) const;
  Result Check(WallTime now, mongo::QueryEvent& e, Result r) override;

 private:
  std::unique_ptr<RE2> whitelist_;
  std::unique_ptr<RE2> blacklist_;
};

// The options that shape the chain of SampleStats.
struct FilterOptions {
  double sample_min_family_time = 1;  // seconds; 0 turns the slowness rule off
  double sample_interval = 360;       // seconds
  int64_t max_sample_slots = 7500;
  int64_t sample_rate_limit = 120;
  std::string query_audit_pattern;
  bool enable_audit_first_filter = false;
  std::map<uint64_t, bool> debug_queries;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  std::function<double()> uniform;  // for the probability filter; tests fix it
};

// The chain in the order SampleStats runs it; fails on a bad pattern, an
// unsupported sketch size or a sample-rate-limit above the largest sketch.
base::Result<std::unique_ptr<FilterChain>> NewSampleStatsChain(const FilterOptions& o);

}  // namespace nb::metrics
