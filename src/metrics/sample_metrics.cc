/*
 * Folds query events into families of statistics and turns them into one sample per tick. Each
 * event updates the host total, its digest family (by action letter, then id) and the database,
 * user, caller and verb families, which are found through per-kind text caches. It also updates
 * the tagged families, feeds the tag-rate detector and offers query tags to a queue. OnTick emits
 * the busy families in name order and decides whether the tagged families may go out. OnMinute
 * erases idle families and empties the caches that point into them. SampleMetrics runs all this as
 * a task, selecting over event runs, second ticks and minute ticks.
 */
#include "metrics/sample_metrics.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "base/go_time.h"
#include "base/thread.h"
#include "digest/scrub.h"
#include "log/log.h"

namespace nb::metrics {

namespace {

// The order must match LetterIndex, whose result indexes both this array and queries_.
constexpr const char kLetters[] = "qfepc";
// Views: an event's name is compared with them by length first.
constexpr std::string_view kUnknownDatabase = "unknown_database";
constexpr std::string_view kUnknownUser = mongo::kUnknownUser;
// Bounds each text cache. Passing it clears the whole cache rather than evicting entries one by
// one.
constexpr size_t kNamedFamiliesCached = 4096;  // texts per kind

// The index in kLetters of an action's first letter; -1 for an action with
// no digest family.
int LetterIndex(std::string_view action) {
  // Only the first character decides, so "close" gives 4 and any other action starting with 'c'
  // does too. An empty action gives -1.
  switch (action.empty() ? '\0' : action[0]) {
    case 'q':
      return 0;
    case 'f':
      return 1;
    case 'e':
      return 2;
    case 'p':
      return 3;
    case 'c':
      return 4;
    default:
      return -1;
  }
}

// An empty or all-whitespace input gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// "host.queries.<letter>.<id in 16 lowercase hex digits>", written by hand: a
// general formatter took over a thousand instructions per digest and second.
std::string DigestFamilyName(char letter, uint64_t id) {
  constexpr std::string_view kPrefix = "host.queries.";
  // Starts as all '0', so the hex loop writes only up to the highest nonzero digit. Id 0x1234
  // gives "host.queries.q.0000000000001234", 31 characters in all.
  std::string name(kPrefix.size() + 2 + 16, '0');
  name.replace(0, kPrefix.size(), kPrefix);
  name[kPrefix.size()] = letter;
  name[kPrefix.size() + 1] = '.';
  // Fills from the last character backwards, one nibble per step. Id 0 leaves all sixteen zeros.
  for (size_t i = name.size(); id != 0; id >>= 4) name[--i] = "0123456789abcdef"[id & 15];
  return name;
}

}  // namespace

QueryMetrics::QueryMetrics(MetricsOptions o, TagBlocker block, base::Chan<QueryTag>* tags,
                           delivery::ApiClient* api, base::Ts start)
    : o_(std::move(o)), block_(std::move(block)), tags_(tags), api_(api), second_(start) {
  // A null blocker becomes the agent's own, which turns tagging off rather than blocking one name.
  if (!block_) block_ = DefaultTagBlocker();
  NewTagDetector();
}

void QueryMetrics::NewTagDetector() {
  // Reset first, so disabled tagging or a failed sketch leaves no detector. Every user of
  // tag_rate_ checks it for null.
  tag_rate_.reset();
  if (!Tagging()) return;
  auto d = TagRateDetector::NewDetector(o_.max_sample_slots, kTagTimeThreshold,
                                        o_.max_avg_digest_rate, second_);
  if (d.ok()) tag_rate_ = std::move(*d);
}

template <typename Resolve>
const QueryMetrics::NamedFamily& QueryMetrics::Named(base::TextTable<NamedFamily>& cache,
                                                     Families& families, std::string_view raw,
                                                     Resolve resolve) {
  // Cached entries point into an unordered_map, whose elements keep their addresses through
  // rehashing. OnMinute clears these caches whenever it erases families, so no cached pointer
  // outlives its family.
  if (const size_t i = cache.Find(raw); i != cache.kNone) return cache.at(i).value;
  // Texts that vary without end (a caller's port) must not grow it for a minute.
  if (cache.size() >= kNamedFamiliesCached) cache.clear();
  auto [name, key] = resolve(raw);
  NamedFamily& f = cache.at(cache.Add(raw).first).value;
  // An empty name leaves the family null. Different raw texts that resolve to one key share one
  // family.
  if (!name.empty()) f.family = &families.try_emplace(std::move(key)).first->second;
  f.name = std::move(name);
  return f;
}

void QueryMetrics::OnEvent(mongo::QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  const mongo::Duration duration = e.GetDuration();
  // Negative durations and cursor operations are not counted as executions, but they still add
  // their rows, warnings and errors.
  bool counted = duration > mongo::Duration(-1) && !e.IsCursorOp();
  const int letter = LetterIndex(e.Action());
  if (letter < 0) return;
  // Actions starting with 'c' count even as cursor operations or with a negative duration.
  if (kLetters[letter] == 'c') counted = true;
  const bool tagging = Tagging();

  // At most six entries are ever added: total, digest, database, user, caller and verb.
  FamilyStats* list[16];
  size_t n = 0;
  list[n++] = &all_total_;
  // A new id arrives as a null pointer and gets its family on the next line.
  std::unique_ptr<FamilyStats>& digest = queries_[letter].TryEmplace(e.QueryID());
  if (!digest) digest = std::make_unique<FamilyStats>();
  list[n++] = digest.get();
  // Query tags are gathered only for a tag queue.
  std::vector<QueryTag> noted;
  auto note = [&](std::string_view key, std::string_view value) {
    if (tags_ != nullptr) noted.push_back({e.QueryID(), std::string(key), std::string(value)});
  };
  using Resolved = std::pair<std::string, std::string>;  // name, family key

  if (!o_.disable_db_metrics) {
    // The name (scrubbed but not number-digested) is what query tags carry, while the key names
    // the metric. With digest_metrics, "  My-DB2 " is trimmed and scrubbed for the tag and also
    // digested for the metric. Empty, unknown and scrubbed-to-empty texts all share the unknown
    // family, whose key is never digested.
    const NamedFamily& db = Named(db_names_, dbs_, e.Database(), [&](std::string_view raw) {
      std::string name;
      if (!raw.empty() && raw != kUnknownDatabase)
        name = digest::ScrubMetricNameComponent(TrimSpace(raw));
      if (name.empty()) name = kUnknownDatabase;
      const bool known = name != kUnknownDatabase;
      std::string key = o_.digest_metrics && known ? digest::DigestNumbers(name) : name;
      return Resolved{std::move(name), std::move(key)};
    });
    if (tagging && db.name != kUnknownDatabase) note("db", db.name);
    // Never null, since the database resolver never returns an empty name.
    list[n++] = db.family;
  }
  if (!o_.disable_user_metrics) {
    const std::string_view user = e.User();
    if (!user.empty()) {
      // A user text that scrubs to empty gets no family and no tag.
      const NamedFamily& u = Named(user_names_, users_, user, [](std::string_view raw) {
        std::string name = digest::ScrubMetricNameComponent(TrimSpace(raw));
        return Resolved{name, name};
      });
      if (u.family != nullptr) {
        // The unknown user still gets its family; it is only left out of the query tags.
        if (tagging && u.name != kUnknownUser) note("user", u.name);
        list[n++] = u.family;
      }
    }
  }
  if (!o_.disable_caller_metrics) {
    const std::string_view origin = e.Origin();
    if (!origin.empty()) {
      const NamedFamily& c = Named(caller_names_, callers_, origin, [](std::string_view raw) {
        std::string host = digest::ScrubOriginTag(raw);
        return Resolved{host, host};
      });
      if (c.family != nullptr) {
        if (tagging) note("origin", c.name);
        list[n++] = c.family;
      }
    }
  }
  const std::string_view verb = e.Verb();
  if (!verb.empty()) {
    // Unlike the database and the user, the verb is scrubbed without trimming.
    const NamedFamily& v = Named(verb_names_, verbs_, verb, [](std::string_view raw) {
      std::string key = digest::ScrubMetricNameComponent(raw);
      return Resolved{key, key};
    });
    if (v.family != nullptr) list[n++] = v.family;
  }
  const std::vector<digest::Tag>& tags = e.Tags();
  bool explain = false;
  // The explain marker is looked for across all tags before any tag is used, so its position among
  // them does not matter.
  for (const digest::Tag& t : tags)
    explain = explain || (t.Name == "nbopts" && t.Value == "sampleexplain");
  std::vector<FamilyStats*> tagged;
  if (!explain && tagging) {
    for (const digest::Tag& t : tags) {
      std::string name = digest::ScrubMetricNameComponent(t.Name);
      std::string value = digest::ScrubMetricNameComponent(t.Value);
      // Pairs where either side scrubs to empty are skipped entirely, including in the tag-rate
      // count.
      if (name.empty() || value.empty()) continue;
      // Fed at the second of the last tick, not at the event's own time.
      if (tag_rate_) tag_rate_->AddTag(name, value, second_);
      tagged.push_back(&tagged_.try_emplace({name, value}).first->second);
      note(std::move(name), std::move(value));
    }
    // Added once per event with at least one surviving pair, so its Count counts events, not
    // pairs.
    if (!tagged.empty()) tagged.push_back(&tagged_total_);
  }
  if (tags_ != nullptr) {
    // TrySend never waits. Once the queue is full, this event's remaining tags are lost, in the
    // order db, user, origin, then the event's own tags.
    for (QueryTag& t : noted) (void)tags_->TrySend(std::move(t));
  }

  // The histogram takes the duration in seconds, while the families take the raw count.
  if (counted) histogram_.Inc(std::chrono::duration<double>(duration).count());

  std::string error;
  if (!explain && !e.Error().empty()) error = digest::ScrubMetricNameComponent(e.Error());
  const uint32_t warnings = e.Warnings();
  const bool slow = e.SlowQueryFlag(), bad_index = e.BadIndexFlag(), no_index = e.NoIndexFlag();
  const uint64_t affected = e.AffectedRows(), examined = e.ExaminedRows(), sent = e.SentRows();
  const int64_t lock_ns = e.LockTime().count();
  // Most events have no rows, warnings, flags or error: the families skip
  // adding those zeros.
  const bool rows = (affected | examined | sent) != 0;
  // Explain events keep their rows but add no warnings, flags or error.
  const bool marks = !explain && (warnings != 0 || slow || bad_index || no_index || !error.empty());
  auto update = [&](FamilyStats& f) {
    if (counted) {
      ++f.Count;
      f.Duration += duration.count();
      f.LockTime += lock_ns;
      f.Latencies.Add(duration.count());
    }
    if (rows) {
      f.AffectedRows += affected;
      f.ExaminedRows += examined;
      f.SentRows += sent;
    }
    if (marks) {
      f.Warnings += warnings;
      f.SlowFlag += slow;
      f.NoGoodIndexFlag += bad_index;
      f.NoIndexFlag += no_index;
      if (!error.empty()) f.AddError(error);
    }
  };
  // Tagged families are updated after the fixed list, with the same values.
  for (size_t i = 0; i < n; ++i) update(*list[i]);
  for (FamilyStats* f : tagged) update(*f);

  ++handled_;
  if (e.DigestIsTruncated()) ++truncated_;
}

std::optional<delivery::Sample> QueryMetrics::OnTick(base::Ts second) {
  second_ = second;
  bool any = false;
  // Digest families stay in the maps until OnMinute, so an idle second just after traffic still
  // builds a sample. Only completely empty maps skip it.
  for (const auto& m : queries_) any = any || !m.empty();
  if (!any && !o_.dry_run) return std::nullopt;

  delivery::Sample s;
  s.host = o_.host;
  s.timestamp = second;
  const SpecimenOptions& so = o_.specimens;
  // Digest families in name order (letter, then id): the sample then has
  // little to put in order.
  for (const char letter : {'c', 'e', 'f', 'p', 'q'}) {
    // Names sort by letter, then by the fixed-width hex id. Walking the letters alphabetically and
    // sorting ids numerically therefore gives name order.
    const size_t i = static_cast<size_t>(LetterIndex({&letter, 1}));
    active_.clear();
    queries_[i].ForEach([&](uint64_t id, std::unique_ptr<FamilyStats>& f) {
      if (!f->Idle()) active_.emplace_back(id, f.get());
    });
    std::sort(active_.begin(), active_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, f] : active_) {
      // Built once and kept with the family until OnMinute erases it.
      if (f->Name.empty()) f->Name = DigestFamilyName(letter, id);
      AddSpecimens(f->Name, true, *f, so, s);
    }
  }
  if (all_total_.Count != 0) AddSpecimens("host.totals.queries", true, all_total_, so, s);
  const std::pair<const char*, std::unordered_map<std::string, FamilyStats>*> named[] = {
      {"host.dbs.", &dbs_},
      {"host.users.", &users_},
      {"host.verbs.", &verbs_},
      {"host.callers.", &callers_}};
  for (const auto& [prefix, m] : named) {
    for (auto& [key, f] : *m) {
      if (f.Idle()) continue;
      // The metric name uses the key, so a digested database key names its metric.
      if (f.Name.empty()) f.Name = prefix + key;
      AddSpecimens(f.Name, false, f, so, s);
    }
  }

  bool emit_tagged = false;
  // Tag metrics need tagged traffic this second and a live detector.
  if (tagged_total_.Count != 0 && Tagging() && tag_rate_) {
    const std::string& p = o_.agent_prefix;
    s.Add(p + ".tags.avg_tput", tag_rate_->RealRate(), 'g');
    s.Add(p + ".tags.per_tag_totals", static_cast<double>(tagged_total_.Count), 'g');
    const bool high = tag_rate_->HighRate();
    const bool primed = tag_rate_->Primed(second);
    if (high) s.Add(p + ".tags.high_rate", 1, 'g');
    if (primed) s.Add(p + ".tags.primed", 1, 'g');
    // When the handler acts, the detector is rebuilt, or left null if tagging is now off.
    // emit_tagged stays false, so this second's tagged families are dropped.
    if (high && handleHighTagRate(tagged_, block_, o_.host, api_, o_.max_avg_digest_rate, p)) {
      NewTagDetector();
    } else {
      // Before priming, tagged families go out only at low volume. With max_avg_digest_rate 10, 9
      // tagged events are sent and 10 are dropped.
      emit_tagged = primed || tagged_total_.Count < static_cast<uint64_t>(o_.max_avg_digest_rate);
    }
  }
  if (emit_tagged) {
    for (auto& [key, f] : tagged_) {
      if (f.Idle()) continue;
      if (f.Name.empty()) f.Name = "host.queries.tagged." + key.first + "." + key.second;
      AddSpecimens(f.Name, false, f, so, s);
    }
    AddSpecimens("host.totals.queries.tagged", false, tagged_total_, so, s);
  } else {
    // Unsent tagged families are thrown away rather than kept, so they cannot build up across
    // seconds.
    if (!tagged_.empty()) tagged_ = TaggedFamilies();
    tagged_total_.Reset();
  }

  histogram_.AddSpecimen(s);
  histogram_.Reset();
  // Checked before the two agent counters are added, so those counters alone never cause a sample.
  // Both counters are cumulative since construction.
  if (s.points.empty() && !o_.dry_run) return std::nullopt;
  s.Add(o_.agent_prefix + ".queries.tput", static_cast<double>(handled_), 'd');
  s.Add("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_), 'd');
  return s;
}

void QueryMetrics::OnMinute() {
  // Idle means no counted execution, so a family with only rows or warnings is erased too.
  auto idle = [](const auto& kv) { return kv.second.Count == 0; };
  for (auto& m : queries_) {
    m.EraseIf([](uint64_t, const std::unique_ptr<FamilyStats>& f) { return f->Count == 0; });
  }
  std::erase_if(tagged_, idle);
  for (auto* m : {&dbs_, &users_, &verbs_, &callers_}) std::erase_if(*m, idle);
  // Required after the erasures above, because the caches hold pointers into the maps just pruned.
  for (auto* c : {&db_names_, &user_names_, &verb_names_, &caller_names_}) c->clear();
}

void SampleMetrics(EventChan& events, base::Chan<delivery::Sample>& stats,
                   base::Chan<tick::TimePoint>& ticks, base::Chan<tick::TimePoint>& minute_ticks,
                   TagBlocker block, base::Chan<QueryTag>* tags, delivery::ApiClient* api,
                   status::State* state, const MetricsOptions& o) {
  base::Ts last_second = base::Now();
  QueryMetrics m(o, std::move(block), tags, api, last_second);
  base::Chan<tick::TimePoint> no_minutes(0);  // stands in once the minute ticker is gone
  base::Chan<tick::TimePoint>* minutes = &minute_ticks;
  bool events_open = true;
  // Like no_minutes, never sent on, so selecting on it while the events are closed in dry run
  // serves only the tick channels.
  base::Chan<std::shared_ptr<mongo::QueryEvent>> no_events(0);
  // Liveness and status are marked only when a sample was built, including in dry run, where
  // nothing is sent.
  auto emit = [&](base::Ts second) {
    last_second = second;
    if (std::optional<delivery::Sample> s = m.OnTick(second)) {
      if (!o.dry_run) stats.Send(std::move(*s));
      if (o.liveness) o.liveness();
      if (state != nullptr) state->Ok();
    }
  };
  // Events are taken as a run of whatever queued up since the last turn.
  base::RunAsBatchThread();
  std::vector<std::shared_ptr<mongo::QueryEvent>> run;
  for (;;) {
    tick::TimePoint t{};
    bool ok = false;
    // The case index follows the list order: 0 for an event run, 1 for a second tick, 2 for a
    // minute tick.
    const int which = base::Select(
        {base::SelectCase::RecvAll(events_open ? events : no_events, &run, &ok),
         base::SelectCase::Recv(ticks, &t, &ok), base::SelectCase::Recv(*minutes, &t, &ok)});
    if (which == 0) {
      if (!ok) {
        // The final timestamp is always after the last emitted second: a last second of 100 with a
        // clock of 100 gives 101.
        if (!o.dry_run) {
          // The second in progress goes out as the next tick would have sent it:
          // otherwise the end of a capture file, or any orderly stop, would lose
          // up to a second of counted queries.
          emit(std::max(base::Now(), last_second + 1));
          return;
        }
        events_open = false;  // dry run: keep ticking until the zero-time tick
        continue;
      }
      for (const auto& ev : run) {
        // Null entries in a run are skipped.
        if (ev) m.OnEvent(*ev);
      }
    } else if (which == 1) {
      // A closed tick channel ends the task without a final sample.
      if (!ok) return;
      emit(base::SecondOf(t));
      // In dry run, the zero-time tick is emitted first and only then ends the task.
      if (o.dry_run && t == tick::TimePoint{}) return;
    } else {
      if (!ok) {
        minutes = &no_minutes;
        continue;
      }
      log::Debugf("minute ticker {}", base::FormatTime(t));
      m.OnMinute();
    }
  }
}

}  // namespace nb::metrics
