// SampleMetrics: folds every query event into per-second statistics per
// digest, database, user, verb, caller and query tag, plus host totals and
// a latency histogram, and emits them once a second as one metric sample.
//
// QueryMetrics holds the folding apart from the queues so that the agent
// task and the offline tools drive it the same way. Not thread-safe: one
// task owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/text_table.h"
#include "base/ts.h"
#include "base/u64_map.h"
#include "delivery/api_client.h"
#include "delivery/sample.h"
#include "digest/process_settings.h"
#include "metrics/family_stats.h"
#include "metrics/query_tags.h"
#include "metrics/rate_detector.h"
#include "mongo/query_event.h"
#include "status/state.h"
#include "tick/clock.h"

namespace nb::metrics {

using EventChan = base::Chan<std::shared_ptr<mongo::QueryEvent>>;

struct MetricsOptions {
  uint64_t host = 0;
  bool dry_run = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  bool digest_metrics = true;
  double max_avg_digest_rate = 10;
  uint64_t max_sample_slots = 7500;
  SpecimenOptions specimens;
  std::string agent_prefix = "agents.nb_docdb_query";
  // No tagged families, tag metrics, tag-rate detector or query tags.
  bool disable_tagging = false;
  // Records the database liveness checkpoint after each sample.
  std::function<void()> liveness;
};

class QueryMetrics {
 public:
  static constexpr base::Ts kTagTimeThreshold = 60;

  // `tags` and `api` may be null; `block` defaults to the agent's blocker.
  QueryMetrics(MetricsOptions o, TagBlocker block, base::Chan<QueryTag>* tags,
               delivery::ApiClient* api, base::Ts start);

  void OnEvent(mongo::QueryEvent& e);
  // The sample of the second that just ended, or nothing to send.
  std::optional<delivery::Sample> OnTick(base::Ts second);
  // Forgets the families that had no execution since the last tick.
  void OnMinute();

  uint64_t events_handled() const { return handled_; }

 private:
  // A family named after a text of the event (database, user, caller, verb),
  // with the name the query tags use; no family when the name is empty.
  struct NamedFamily {
    FamilyStats* family = nullptr;
    std::string name;
  };
  using Families = std::unordered_map<std::string, FamilyStats>;
  // The family of the event text `raw`: `resolve(raw)` gives the name and the
  // family's key the first time the text is seen, the cache after that (until
  // the minute's clean-up, which may remove families).
  template <typename Resolve>
  const NamedFamily& Named(base::TextTable<NamedFamily>& cache, Families& families,
                           std::string_view raw, Resolve resolve);
  void NewTagDetector();
  // Off by the option or, for good, by the high-tag-rate handling.
  bool Tagging() const { return !o_.disable_tagging && !digest::TaggingDisabled(); }

  MetricsOptions o_;
  TagBlocker block_;
  base::Chan<QueryTag>* tags_;
  delivery::ApiClient* api_;
  // By action letter q f e p c, then digest id: found on every operation, among
  // thousands of digests.
  base::U64Map<std::unique_ptr<FamilyStats>> queries_[5];
  std::vector<std::pair<uint64_t, FamilyStats*>> active_;  // reused by OnTick
  Families dbs_, users_, verbs_, callers_;
  base::TextTable<NamedFamily> db_names_, user_names_, verb_names_, caller_names_;
  TaggedFamilies tagged_;
  FamilyStats all_total_;
  FamilyStats tagged_total_;
  Histogram histogram_;
  std::unique_ptr<TagRateDetector> tag_rate_;
  base::Ts second_;
  uint64_t handled_ = 0;
  uint64_t truncated_ = 0;
};

// The task: runs until `events` or `ticks` closes (in dry-run mode, until a
// tick at the zero time). `minute_ticks` drives the clean-up.
void SampleMetrics(EventChan& events, base::Chan<delivery::Sample>& stats,
                   base::Chan<tick::TimePoint>& ticks, base::Chan<tick::TimePoint>& minute_ticks,
                   TagBlocker block, base::Chan<QueryTag>* tags, delivery::ApiClient* api,
                   status::State* state, const MetricsOptions& o);

}  // namespace nb::metrics
