// SampleStats: the sampling side of the fan-out. Offers every new digest to
// the digest upload queue, runs the filter chain on every event, builds a
// full-text QuerySample for the events the chain keeps, and reports each
// outcome as a SampleDigestState.
//
// Not thread-safe: QuerySampler belongs to the SampleStats task, the only
// task that renders event texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "delivery/api_records.h"
#include "delivery/digest_queue.h"
#include "metrics/query_filter.h"
#include "metrics/sample_metrics.h"

namespace nb::metrics {

// What happened to one event on the sampling side; TrackSamplesDigests
// counts each code.
enum SampleDigestState : uint8_t {
  kSampleSent = 0,
  kSampleFailedSend = 1,
  kSampleAudit = 2,
  kSampleImportant = 3,
  kSampleRateLimited = 4,
  kSampleDropped = 5,
  kDigestSent = 6,
  kDigestDiscarded = 7,
};
inline constexpr size_t kSamplesCapacity = 102;

struct StatsOptions {
  uint64_t host = 0;
  bool dry_run = false;
  size_t max_sample_length = 4096;
  size_t max_important_sample_length = 16384;
  FilterOptions filters;
  // The query log (CSV rows of newly queued digests); none when null.
  std::FILE* query_log = nullptr;
};

class QuerySampler {
 public:
  // Fails when the filter chain cannot be built. `queue` and `samples` may be
  // null (no upload queue; sampling off).
  static base::Result<std::unique_ptr<QuerySampler>> New(
      const StatsOptions& o, delivery::DigestQueue* queue, base::Chan<uint8_t>& dropped,
      base::Chan<delivery::QuerySample>* samples);
  // Handles one event and reports its outcomes.
  void OnEvent(mongo::QueryEvent& e, WallTime now);
  // Handles a run of events, each at the time of the clock when its turn comes,
  // and reports their outcomes together: one hand-over instead of one or two per
  // event, each of which could wake the task that counts them.
  void OnRun(std::span<const std::shared_ptr<mongo::QueryEvent>> run);

  QuerySampler(const StatsOptions& o, std::unique_ptr<FilterChain> chain,
               delivery::DigestQueue* queue, base::Chan<uint8_t>& dropped,
               base::Chan<delivery::QuerySample>* samples)
      : o_(o), chain_(std::move(chain)), queue_(queue), dropped_(dropped), samples_(samples) {}

 private:
  void Handle(mongo::QueryEvent& e, WallTime now);
  void Sample(mongo::QueryEvent& e, Result r);
  void Report() {
    if (outcomes_.empty()) return;
    dropped_.SendAll(outcomes_);
    outcomes_.clear();
  }

  StatsOptions o_;
  std::unique_ptr<FilterChain> chain_;
  delivery::DigestQueue* queue_;
  base::Chan<uint8_t>& dropped_;
  base::Chan<delivery::QuerySample>* samples_;
  std::vector<uint8_t> outcomes_;  // SampleDigestStates not reported yet
};

// One CSV row: time stamp, decimal query id, digest text, full text.
void logQuery(std::FILE* log, mongo::QueryEvent& e);

// The task: until `events` closes. Fails at once when the chain cannot be built.
base::Status SampleStats(EventChan& events, delivery::DigestQueue* queue,
                         base::Chan<uint8_t>& dropped, base::Chan<delivery::QuerySample>* samples,
                         const StatsOptions& o);

}  // namespace nb::metrics
