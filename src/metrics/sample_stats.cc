/*
 * Runs the sampling task: QuerySampler takes query events one at a time or in runs, offers each
 * event's digest to the upload queue, runs the filter chain and builds a length-capped QuerySample
 * for the events the chain keeps. Every outcome is appended to outcomes_ as a SampleDigestState
 * byte. Report hands the whole set to the dropped channel after each event or run. Digests that
 * are newly queued are also written as CSV rows to the optional query log.
 */
#include "metrics/sample_stats.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "base/go_quote.h"
#include "base/go_time.h"
#include "base/thread.h"
#include "log/log.h"

namespace nb::metrics {

namespace {

// An empty field stays bare. The literal \. is quoted. Any comma, double quote, CR or LF forces
// quotes, and so does leading whitespace, so " x" is quoted but "x " is not.
bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  const unsigned char c = static_cast<unsigned char>(f.front());
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Inside quotes each double quote is doubled, so x"y is written as "x""y".
void AppendCsvField(std::string& row, std::string_view f) {
  if (!NeedsQuotes(f)) {
    row.append(f);
    return;
  }
  row.push_back('"');
  for (char c : f) {
    if (c == '"') row.push_back('"');
    row.push_back(c);
  }
  row.push_back('"');
}

}  // namespace

void logQuery(std::FILE* log, mongo::QueryEvent& e) {
  const std::string time = base::FormatTime(e.Timestamp()), id = std::to_string(e.QueryID());
  const std::string_view fields[] = {time, id, e.Digest(), e.Text()};
  std::string row;
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) row.push_back(',');
    AppendCsvField(row, fields[i]);
  }
  row.push_back('\n');
  // Rows gather in the file's buffer (query-log-buffer-size), which the
  // driver flushes once a second. A failed write shows here, or, when the
  // flush of an earlier buffer failed, as the stream's error, reported with
  // this row and then cleared so that the next row is judged on its own.
  const bool written = std::fwrite(row.data(), 1, row.size(), log) == row.size();
  if (!written || std::ferror(log)) {
    log::Debugf("Couldn't log query {}", e.QueryID());
    std::clearerr(log);
  }
}

// If the filter chain fails to build, its status is returned and no sampler is made.
base::Result<std::unique_ptr<QuerySampler>> QuerySampler::New(
    const StatsOptions& o, delivery::DigestQueue* queue, base::Chan<uint8_t>& dropped,
    base::Chan<delivery::QuerySample>* samples) {
  auto chain = NewSampleStatsChain(o.filters);
  if (!chain.ok()) return chain.status();
  return std::make_unique<QuerySampler>(o, std::move(*chain), queue, dropped, samples);
}

void QuerySampler::OnEvent(mongo::QueryEvent& e, WallTime now) {
  Handle(e, now);
  Report();
}

// Each event reads the clock when its turn comes, and null entries are skipped. Outcomes go out in
// a single Report after the loop.
void QuerySampler::OnRun(std::span<const std::shared_ptr<mongo::QueryEvent>> run) {
  for (const auto& ev : run) {
    if (ev) Handle(*ev, std::chrono::system_clock::now());
  }
  Report();
}

// A blacklisted event gets neither a digest offer nor a filter check, and it records no outcome.
void QuerySampler::Handle(mongo::QueryEvent& e, WallTime now) {
  if (e.IsBlacklisted()) return;
  const std::string_view digest = e.Digest();
  // A digest is offered only when it is non-empty, a queue exists and this is not a dry run. Only
  // kQueued writes a query-log row.
  if (!digest.empty() && queue_ != nullptr && !o_.dry_run) {
    const delivery::QueueStatus st = queue_->QueueQueryDigest(e.QueryID(), 0, "", digest);
    switch (st) {
      case delivery::QueueStatus::kQueued:
        outcomes_.push_back(kDigestSent);
        if (o_.query_log != nullptr) logQuery(o_.query_log, e);
        break;
      case delivery::QueueStatus::kQueueFull:
        outcomes_.push_back(kDigestDiscarded);
        break;
      case delivery::QueueStatus::kNotNeeded:
        break;
      default:
        log::Debugf("Unknown status queueing digest: {}", static_cast<int>(st));
    }
  }
  // With no samples channel, sampling is off: the chain is never checked and no sample outcomes
  // are recorded.
  if (samples_ == nullptr) return;
  const Result r = chain_->Check(now, e);
  // One result can record several outcomes. Important, audit and rate-limited are pushed
  // independently, and Drop ends handling before any sample is built.
  if (r.Important()) outcomes_.push_back(kSampleImportant);
  if (r.Audit()) outcomes_.push_back(kSampleAudit);
  if (r.RateLimited()) outcomes_.push_back(kSampleRateLimited);
  if (r.Drop()) {
    outcomes_.push_back(kSampleDropped);
    return;
  }
  if (r.Sample()) Sample(e, r);
}

void QuerySampler::Sample(mongo::QueryEvent& e, Result r) {
  const uint64_t id = e.QueryID();
  // Query id 0 yields no sample and no outcome.
  if (id == 0) return;
  std::string_view text = e.Text();
  // Importance picks the cap. With the default options, a 5000-byte text is cut to 4096 and marked
  // truncated for an ordinary query but kept whole for an important one.
  const size_t limit = r.Important() ? o_.max_important_sample_length : o_.max_sample_length;
  delivery::QuerySample s;
  if (text.size() > limit) {
    text = text.substr(0, limit);
    s.truncated = true;
    if (r.Important()) {
      log::Debugf("Sample text for important query {:016x}/{} is too long, truncating sample.", id,
                  e.Action());
    } else {
      log::Debugf("Sample text for query {:016x}/{} is too long, truncating sample.", id,
                  e.Action());
    }
  } else {
    log::Debugf("capturing sample for {:016x}/{} db={} len={} warn={} error={} tags={}", id,
                e.Action(), base::Quote(e.Database()), text.size(), e.Warnings() != 0,
                !e.Error().empty(), e.Tags().size());
  }
  s.query = id;
  s.database = e.Database();
  s.user = e.User();
  s.origin = e.Origin();
  s.application_name = e.ApplicationName();
  s.host = o_.host;
  // Whole seconds since the epoch, narrowed to 32 bits.
  s.ts = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(e.Timestamp().time_since_epoch()).count());
  // Latency is sent as seconds in a double.
  s.latency = std::chrono::duration<double>(e.GetDuration()).count();
  s.sample_error = e.Error();
  s.sample_warnings = e.Warnings();
  s.text = text;
  s.text_empty_reason = e.TextEmptyReason();
  s.connection_id = e.ConnectionId();
  if (auto m = e.Internal(); m && !m->empty()) {
    for (auto& [k, v] : *m) s.internal[k] = std::string(v.begin(), v.end());
  }
  // If the send fails, the sample is lost. It is logged and counted as kSampleFailedSend.
  if (samples_->TrySend(std::move(s))) {
    outcomes_.push_back(kSampleSent);
  } else {
    log::Debugf("unable to send sample for {:016x}/{}", id, e.Action());
    outcomes_.push_back(kSampleFailedSend);
  }
}

// The run vector is reused for every RecvAll. The loop ends when RecvAll returns false, and the
// task then reports success.
base::Status SampleStats(EventChan& events, delivery::DigestQueue* queue,
                         base::Chan<uint8_t>& dropped, base::Chan<delivery::QuerySample>* samples,
                         const StatsOptions& o) {
  auto sampler = QuerySampler::New(o, queue, dropped, samples);
  if (!sampler.ok()) return sampler.status();
  base::RunAsBatchThread();
  std::vector<std::shared_ptr<mongo::QueryEvent>> run;
  while (events.RecvAll(run)) (*sampler)->OnRun(run);
  return base::Status::Ok();
}

}  // namespace nb::metrics
