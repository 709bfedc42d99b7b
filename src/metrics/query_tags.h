// Query tags: which tag pairs each digest has been seen with (collected by
// ProcessTags and uploaded about once a minute), and the response to a flood
// of distinct tags (handleHighTagRate turns tag metrics off and tells the
// service).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "delivery/api_client.h"
#include "delivery/sample.h"
#include "metrics/family_stats.h"
#include "metrics/sketch.h"
#include "tick/clock.h"

namespace nb::metrics {

struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
  bool operator==(const QueryTag&) const = default;
};
inline constexpr size_t kQueryTagsCapacity = 4096;

// Tagged families keyed by (scrubbed name, scrubbed value).
using TaggedFamilies = std::map<std::pair<std::string, std::string>, FamilyStats>;
// Blocks one tag name; the agent's own cannot, and turns tagging off instead.
using TagBlocker = std::function<void(const std::string& name)>;
TagBlocker DefaultTagBlocker();

// Acts on a high distinct-tag rate; false for a misfire (too few tags).
// `api` may be null. `prefix` is the agent metric prefix.
bool handleHighTagRate(const TaggedFamilies& families, const TagBlocker& block, uint64_t host,
                       delivery::ApiClient* api, double max_avg_digest_rate,
                       const std::string& prefix);

struct TagOptions {
  std::string agent_name = "nb-docdb-query";
  std::vector<std::string> allowlist;
  std::vector<std::string> denylist = {"uuid"};
  uint64_t max_tag_slots = 1000000;  // at most sketch::MaxCapacity(), checked at start-up
  uint64_t host = 0;
  bool dry_run = false;
};

// Told the number of queries in every upload batch before it goes out.
using TagResultReporter = std::function<void(size_t queries)>;
// The agent's reporter: DEBUG "Sent tags for N queries".
TagResultReporter ResultLogger();

// Collects new tag pairs per query and uploads them. One task owns it; the
// upload runs on a thread of its own, one at a time.
class TagCollector {
 public:
  static constexpr size_t kInitialLimit = 300;
  static constexpr size_t kMaxLimit = 3000;
  static constexpr size_t kLimitStep = (kMaxLimit - kInitialLimit) / 60;

  // `api` may be null; `report` (ResultLogger when null) is told the size of
  // every batch.
  TagCollector(TagOptions o, delivery::ApiClient* api, TagResultReporter report,
               tick::TimePoint start);
  ~TagCollector();

  void Offer(const QueryTag& tag);
  // The tick's work; returns the metrics to send (may be empty).
  delivery::Sample OnTick(tick::TimePoint now);

  size_t pending() const { return n_; }
  size_t limit() const { return limit_; }
  tick::TimePoint next_upload() const { return next_upload_; }

 private:
  std::string Name(const char* suffix) const;

  TagOptions o_;
  delivery::ApiClient* api_;
  TagResultReporter report_;
  std::map<uint64_t, std::vector<QueryTag>> pending_;
  size_t n_ = 0;
  size_t limit_ = kInitialLimit;
  std::unique_ptr<sketch::Set> seen_;
  tick::TimePoint next_upload_;
  base::Chan<bool> token_{1};
  uint64_t definitely_ = 0, perhaps_ = 0, never_ = 0, discarded_ = 0;
  std::thread upload_;
};

std::vector<delivery::Query> buildPayload(const std::map<uint64_t, std::vector<QueryTag>>& pending);
void sendTags(const std::vector<delivery::Query>& queries, delivery::ApiClient& api);

// The task: until `tags` or `ticks` closes.
void ProcessTags(base::Chan<QueryTag>& tags, base::Chan<tick::TimePoint>& ticks,
                 delivery::ApiClient* api, TagResultReporter report, const TagOptions& o,
                 base::Chan<delivery::Sample>& stats);

}  // namespace nb::metrics
