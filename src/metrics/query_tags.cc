/*
 * Handles query tags: TagCollector filters offered tags by allow and deny lists, drops repeats
 * through a set sketch, groups the rest per query id and, on ticks, uploads them with PUT /queries
 * on a background thread while reporting gauge counters. ProcessTags feeds it from a select loop
 * over a tag channel and a tick channel. token_ acts as a one-slot permit: the constructor puts it
 * in, an upload takes it, and the upload thread or a skipped upload puts it back, so at most one
 * upload runs at a time. handleHighTagRate separately decides, from per-name family counts,
 * whether to block tag names or turn tagging off for the whole process.
 */
#include "metrics/query_tags.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "base/go_quote.h"
#include "base/ts.h"
#include "digest/process_settings.h"
#include "digest/scrub.h"
#include "log/log.h"

namespace nb::metrics {

namespace {

constexpr auto kUploadPeriod = std::chrono::seconds(60);
constexpr const char* kHighTagRateType = "High Distinct Tag Rate";

// Sixteen bytes from OpenSSL rendered as 32 lowercase hex characters, used as the event uuid.
std::string RandomId() {
  uint8_t b[16];
  RAND_bytes(b, sizeof b);
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

}  // namespace

// Cannot block a single name, so any call turns tagging off process-wide through the shared
// TaggingDisabled flag.
TagBlocker DefaultTagBlocker() {
  return [](const std::string& name) {
    log::Warnf("cannot blacklist individual tags [{}]; disabling tag metrics", base::Quote(name));
    digest::TaggingDisabled() = true;
  };
}

bool handleHighTagRate(const TaggedFamilies& families, const TagBlocker& block, uint64_t host,
                       delivery::ApiClient* api, double max_avg_digest_rate,
                       const std::string& prefix) {
  // Function statics shared by every call, not per caller.
  static int misfires = 0;
  static base::Ts last_info = 0;
  const size_t n = families.size();
  // Example: a max_avg_digest_rate of 50 gives a bound of 500 families; fewer than that counts as
  // a misfire and nothing is blocked.
  const auto bound = static_cast<size_t>(max_avg_digest_rate * 10);
  if (n < bound) {
    ++misfires;
    const base::Ts now = base::Now();
    // Logs at info only when 300 base::Now units have passed since the last info line, otherwise
    // at debug.
    const int level = now - last_info >= 300 ? log::kInfo : log::kDebug;
    if (level == log::kInfo) last_info = now;
    log::Writef(level, "tagrate detector misfire: {} < {} tags; misfire number {}", n, bound,
                misfires);
    return false;
  }
  // Counts families per tag name, the first part of each key.
  std::map<std::string, size_t> per_name;
  for (const auto& [key, unused] : families) ++per_name[key.first];
  // A name is blocked when its share exceeds the square root of the total; for 10000 families the
  // cut is 100.
  const auto cut = static_cast<size_t>(std::sqrt(static_cast<double>(n)));
  delivery::Event event;
  event.start = base::Now();
  event.uuid = RandomId();
  event.host = host;
  event.type = kHighTagRateType;
  event.metric = prefix + ".tags.avg_tput";
  bool blocked = false;
  for (const auto& [name, count] : per_name) {
    if (count <= cut) continue;
    blocked = true;
    log::Printf("tag {} triggered the Tag Rate detector [{} in {}; {} tag names], blocking", name,
                count, n, per_name.size());
    block(name);
    // An info event per name is sent only while tagging stays on; with DefaultTagBlocker the first
    // block turns it off, so only the warn event below goes out.
    if (api != nullptr && !digest::TaggingDisabled()) {
      delivery::Event e = event;
      e.level = "info";
      e.message = fmt::format(
          "High distinct tag rate detected for {}. Tag metrics disabled for that particular tag.",
          base::Quote(name));
      if (base::Status st = api->CreateEvent(e); !st.ok()) {
        log::Warnf("Failed to send high distinct tag rate event [{}]: {}", e.uuid, st.message());
      }
    }
  }
  // Names were blocked and tagging survived, so no global warning is needed.
  if (blocked && !digest::TaggingDisabled()) return true;
  // No single name dominated, so the spread is over many names and the only remedy is turning all
  // tag metrics off.
  if (!blocked) {
    log::Warnf("too many tag names [{} names for {} tags], disabling tag metrics", per_name.size(),
               n);
    digest::TaggingDisabled() = true;
  }
  if (api != nullptr) {
    event.level = "warn";
    event.message =
        "High distinct tag rate detected. Tag metrics disabled. Please contact Nimbara for "
        "support.";
    if (base::Status st = api->CreateEvent(event); !st.ok()) {
      log::Warnf("Failed to send high distinct tag rate event [{}]: {}", event.uuid, st.message());
    }
  }
  return true;
}

TagResultReporter ResultLogger() {
  return [](size_t queries) { log::Debugf("Sent tags for {} queries", queries); };
}

// The initial token lets the first upload proceed, and that upload is due no earlier than one
// period after `start`.
TagCollector::TagCollector(TagOptions o, delivery::ApiClient* api, TagResultReporter report,
                           tick::TimePoint start)
    : o_(std::move(o)),
      api_(api),
      report_(report ? std::move(report) : ResultLogger()),
      seen_(sketch::Set::NewSketch(o_.max_tag_slots).value()),
      next_upload_(start + kUploadPeriod) {
  (void)token_.TrySend(true);
}

// The upload thread captures `this`, so it must finish before the members go away.
TagCollector::~TagCollector() {
  if (upload_.joinable()) upload_.join();
}

std::string TagCollector::Name(const char* suffix) const {
  return "agents." + digest::ScrubMetricNameComponent(o_.agent_name) + ".querytag." + suffix;
}

// A non-empty allowlist takes precedence and the denylist is consulted only when it is empty. Tags
// past limit_ are counted as discarded. Only definite repeats of the query:key:value text are
// skipped, and possible repeats are still queued.
void TagCollector::Offer(const QueryTag& tag) {
  auto listed = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), tag.Key) != list.end();
  };
  if (!o_.allowlist.empty() ? !listed(o_.allowlist) : listed(o_.denylist)) return;
  if (n_ >= limit_) {
    ++discarded_;
    return;
  }
  switch (seen_->UpdateBytes(fmt::format("{}:{}:{}", tag.Query, tag.Key, tag.Value))) {
    case sketch::SeenState::kSeen:
      ++definitely_;
      return;
    case sketch::SeenState::kPossiblyNew:
      ++perhaps_;
      break;
    case sketch::SeenState::kNew:
      ++never_;
      break;
  }
  pending_[tag.Query].push_back(tag);
  ++n_;
}

delivery::Sample TagCollector::OnTick(tick::TimePoint now) {
  delivery::Sample sample;
  sample.host = o_.host;
  sample.timestamp = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  auto add = [&](const char* suffix, double v) { sample.Add(Name(suffix), v, 'g'); };
  // Nothing happens before the due time or with an empty queue; without the token the previous
  // upload is still running, which is reported as send_wait.
  if (now > next_upload_ && n_ > 0) {
    bool token = false;
    if (token_.TryRecv(token) == base::RecvStatus::kValue) {
      static thread_local std::mt19937_64 gen(std::random_device{}());
      const double r = std::uniform_real_distribution<double>(0, 1)(gen);
      // Jitter: r in [0, 1) puts the next upload between 54 and 66 s away.
      next_upload_ = now + std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::duration<double>(60.0 * (0.9 + r / 5)));
      if (limit_ < kMaxLimit) limit_ += kLimitStep;
      std::vector<delivery::Query> payload = buildPayload(pending_);
      pending_.clear();
      report_(payload.size());
      add("new.tput", static_cast<double>(n_));
      // No thread is started here, so the token is returned at once to keep later uploads
      // possible.
      if (api_ == nullptr || o_.dry_run || payload.empty()) {
        (void)token_.TrySend(true);
      } else {
        // The previous thread has already returned the token, so this join only waits for it to
        // exit before the handle is reused.
        if (upload_.joinable()) upload_.join();
        upload_ = std::thread([this, payload = std::move(payload)] {
          sendTags(payload, *api_);
          (void)token_.TrySend(true);
        });
      }
      // Resets the count so Offer accepts up to limit_ new tags before the next upload.
      n_ = 0;
    } else {
      add("send_wait.tput", 1);
    }
  }
  // Each counter is reported only when non-zero and is reset on every tick.
  const std::pair<const char*, uint64_t*> counters[] = {
      {"sketch.definitely_seen.tput", &definitely_},
      {"sketch.perhaps_seen.tput", &perhaps_},
      {"sketch.never_seen.tput", &never_},
      {"discarded.tput", &discarded_}};
  for (const auto& [suffix, counter] : counters) {
    if (*counter != 0) add(suffix, static_cast<double>(*counter));
    *counter = 0;
  }
  return sample;
}

// Skips id 0; each query's values are grouped under their key in offer order, and the map yields
// ids in ascending order.
std::vector<delivery::Query> buildPayload(
    const std::map<uint64_t, std::vector<QueryTag>>& pending) {
  std::vector<delivery::Query> out;
  for (const auto& [id, tags] : pending) {
    if (id == 0) continue;
    delivery::Query q;
    q.id = id;
    for (const QueryTag& t : tags) q.tags[t.Key].push_back(t.Value);
    out.push_back(std::move(q));
  }
  return out;
}

// A transport error and a non-200 status are logged separately, so both may appear for one
// request.
void sendTags(const std::vector<delivery::Query>& queries, delivery::ApiClient& api) {
  delivery::ApiResult r = api.MakeRequest("PUT", "/queries", {}, nlohmann::json(queries), {});
  if (!r.error.ok()) log::Warnf("can't update tags: {}", r.error.message());
  if (r.response && r.response->code != 200) {
    log::Warnf("can't update tags: HTTP {}", r.response->code);
  }
}

// Runs until a receive reports a closed channel; index 0 is the tag channel, and tick samples
// without points are not forwarded.
void ProcessTags(base::Chan<QueryTag>& tags, base::Chan<tick::TimePoint>& ticks,
                 delivery::ApiClient* api, TagResultReporter report, const TagOptions& o,
                 base::Chan<delivery::Sample>& stats) {
  TagCollector c(o, api, std::move(report), std::chrono::system_clock::now());
  for (;;) {
    QueryTag tag;
    tick::TimePoint t;
    bool ok = false;
    int which = base::Select(
        {base::SelectCase::Recv(tags, &tag, &ok), base::SelectCase::Recv(ticks, &t, &ok)});
    if (!ok) return;
    if (which == 0) {
      c.Offer(tag);
      continue;
    }
    delivery::Sample s = c.OnTick(t);
    if (!s.points.empty()) stats.Send(std::move(s));
  }
}

}  // namespace nb::metrics
