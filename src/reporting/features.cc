/*
 * Tracks named features whose state, severity, explanation and attributes are published to the
 * API. Each Feature writes under its registry's mu_ and sets changed_ on a visible change; the
 * registry's SendLoop clears that flag, snapshots the records, compares them with the last
 * successful publication and posts the whole list when any differs.
 */
#include "reporting/features.h"

#include "base/ts.h"
#include "delivery/sample.h"
#include "log/log.h"

namespace nb::reporting {

namespace {

// Used when a caller passes kSeverityDefault: warn for SetupRequired and TemporaryFailure, error
// for Failed, info for every other state.
uint8_t DefaultSeverity(uint8_t state) {
  if (state == kSetupRequired || state == kTemporaryFailure) return kWarn;
  if (state == kFailed) return kError;
  return kInfo;
}

// Name, description and last report time are left out, so a refreshed report time alone is not
// published again.
bool SamePublished(const delivery::AgentFeature& a, const delivery::AgentFeature& b) {
  return a.state == b.state && a.severity == b.severity && a.extra == b.extra &&
         a.attributes == b.attributes;
}

std::string Dump(const std::vector<delivery::AgentFeature>& list) {
  return nlohmann::json(list).dump();
}

}  // namespace

std::string_view ServiceStateText(uint8_t state) {
  static constexpr std::string_view kTexts[] = {
      "?",         "Uninitialized", "Unsupported",   "Disabled",         "Initializing",
      "Cancelled", "Ok",            "SetupRequired", "TemporaryFailure", "Failed"};
  return state < std::size(kTexts) ? kTexts[state] : "?";
}

std::string_view SeverityText(uint8_t severity) {
  static constexpr std::string_view kTexts[] = {"?", "info", "warn", "error"};
  return severity < std::size(kTexts) ? kTexts[severity] : "?";
}

Feature::Feature(FeatureRegistry& reg, std::string name, std::string description, base::Ts now)
    : reg_(reg),
      name_(std::move(name)),
      description_(std::move(description)),
      began_(now),
      last_report_(now) {}

void Feature::MirrorCheckin(status::State& state) {
  // A feature replaced by a later registration must not be reached through
  // a check-in state that outlives it.
  state.Subscribe([self = weak_from_this()](std::string_view st) {
    std::shared_ptr<Feature> feature = self.lock();
    if (!feature) return;
    static const std::map<std::string_view, std::pair<uint8_t, std::string_view>> kMirror = {
        {"Started", {kInitializing, ""}},
        {"OK", {kStateOk, ""}},
        {"Warn", {kTemporaryFailure, ""}},
        {"Error", {kTemporaryFailure, ""}},
        {"Timeout", {kTemporaryFailure, "timeout"}},
        {"Unfinished", {kTemporaryFailure, "incorrect or missing db credentials"}},
        {"ExitedOK", {kCancelled, ""}},
        {"ExitedWarn", {kFailed, ""}},
        {"Exited", {kFailed, ""}},
    };
    // Unknown texts are logged and ignored; known ones leave the severity to DefaultSeverity, so
    // "Warn" and "Error" both land on TemporaryFailure with warn, and moving between them
    // publishes nothing new.
    auto it = kMirror.find(st);
    if (it == kMirror.end()) {
      log::Warnf("MirrorCheckin: unknown checkin state {}", st);
      return;
    }
    feature->SetStateExtra(it->second.first, kSeverityDefault, std::string(it->second.second));
  });
}

void Feature::OverrideOkState(uint8_t state, uint8_t severity, std::string extra) {
  // Accepts states 1 to 9 and severities 0 to 3; ChangeLocked reads the stored values under the
  // same registry lock.
  if (state < 1 || state > 9 || severity > 3) log::Panicf("invalid state");
  std::lock_guard lock(reg_.mu_);
  ok_state_ = state;
  ok_severity_ = severity;
  ok_extra_ = std::move(extra);
}

void Feature::SetAttribute(const std::string& name, const std::string& value) {
  if (name.empty()) log::Panicf("blank attributes not allowed");
  std::lock_guard lock(reg_.mu_);
  auto it = attributes_.find(name);
  // Setting an attribute to the value it already has changes nothing, not even the report time.
  if (it != attributes_.end() && it->second == value) return;
  attributes_[name] = value;
  last_report_ = reg_.Now();
  reg_.changed_ = true;
}

void Feature::SetStateExtra(uint8_t state, uint8_t severity, std::string extra) {
  std::lock_guard lock(reg_.mu_);
  ChangeLocked(state, severity, std::move(extra));
}

void Feature::SetStateIf(uint8_t expected, uint8_t state, uint8_t severity, std::string extra) {
  std::lock_guard lock(reg_.mu_);
  // The check and the change happen under one hold of the lock, so no other report on this
  // registry can come between them.
  if (state_ == expected) ChangeLocked(state, severity, std::move(extra));
}

void Feature::SetStateIfNot(uint8_t expected, uint8_t state, uint8_t severity,
                            std::string extra) {
  std::lock_guard lock(reg_.mu_);
  if (state_ != expected) ChangeLocked(state, severity, std::move(extra));
}

void Feature::ChangeLocked(uint8_t state, uint8_t severity, std::string extra) {
  if (state < 2 || state > 9 || severity > 3) log::Panicf("invalid state");
  // A report of kStateOk takes the OverrideOkState values instead, once ok_state_ is no longer
  // kUninitialized.
  if (state == kStateOk && ok_state_ != kUninitialized) {
    state = ok_state_;
    severity = ok_severity_;
    extra = ok_extra_;
  }
  if (severity == kSeverityDefault) severity = DefaultSeverity(state);
  base::Ts now = reg_.Now();
  // A new explanation alone is not a change worth publishing.
  if (state != state_ || severity != severity_) {
    state_ = state;
    severity_ = severity;
    extra_ = state == kStateOk ? "" : std::move(extra);
    began_ = now;
    reg_.changed_ = true;
  }
  // Every valid report, changed or not, refreshes the report time and the report count.
  last_report_ = now;
  ++reports_;
}

delivery::AgentFeature Feature::RecordLocked() const {
  return {name_,      description_, std::string(ServiceStateText(state_)),
          std::string(SeverityText(severity_)), extra_, attributes_, last_report_};
}

base::Ts FeatureRegistry::Now() { return base::SecondOf(clock_->Now()); }

std::shared_ptr<Feature> FeatureRegistry::Register(const std::string& name,
                                                   const std::string& description) {
  // Built before taking mu_, since construction reads the clock; registering a name again replaces
  // the earlier feature in the map, so the old one is no longer published.
  std::shared_ptr<Feature> f(new Feature(*this, name, description, Now()));
  std::lock_guard lock(mu_);
  features_[name] = f;
  changed_ = true;
  return f;
}

std::vector<delivery::AgentFeature> FeatureRegistry::Records() {
  std::lock_guard lock(mu_);
  std::vector<delivery::AgentFeature> out;
  for (const auto& [name, f] : features_) out.push_back(f->RecordLocked());
  return out;
}

void FeatureRegistry::SendLoop(const std::string& agent, uint64_t host, delivery::ApiClient& api,
                               base::Chan<tick::TimePoint>& ticks) {
  // Ticks before due are skipped. At due, a tick that finds no change sets batching and later
  // ticks keep checking; the first one that then finds a change only moves due on by kBatchDelay,
  // to gather more changes. For example, quiet until t=1000 and a change found then gives a
  // publication at 1000 + kBatchDelay.
  base::Ts due = Now() + kFirstPublishDelay;
  bool batching = false;
  std::map<std::string, delivery::AgentFeature> last;  // the last successful publication
  while (auto tick = ticks.Recv()) {
    base::Ts t = base::SecondOf(*tick);
    if (t < due) continue;
    std::vector<delivery::AgentFeature> all;
    std::vector<delivery::AgentFeature> changed;
    {
      std::lock_guard lock(mu_);
      if (!changed_) {
        batching = true;
        continue;
      }
      if (batching) {
        due = t + kBatchDelay;
        batching = false;
        continue;
      }
      changed_ = false;
      for (const auto& [name, f] : features_) all.push_back(f->RecordLocked());
    }
    for (const auto& rec : all) {
      auto it = last.find(rec.name);
      // Records are compared with the last successful publication, so a change undone before this
      // tick leads to no post, only a wait of kPublishInterval.
      if (it == last.end() || !SamePublished(it->second, rec)) changed.push_back(rec);
    }
    if (changed.empty()) {
      due = t + kPublishInterval;
      continue;
    }
    if (changed.size() == all.size()) {
      log::Printf("features.SendLoop: {}", Dump(all));
    } else {
      log::Printf("features.SendLoop changed: {}", Dump(changed));
    }
    // The whole list is posted even when only some records differ; on failure changed_ is set
    // again so that the retry after kRetryInterval publishes, and last keeps the earlier
    // publication.
    if (auto s = api.PublishFeatures(host, agent, all); !s.ok()) {
      log::Warnf("SendLoop error: {}", s.message());
      std::lock_guard lock(mu_);
      changed_ = true;
      due = t + kRetryInterval;
      continue;
    }
    last.clear();
    for (auto& rec : all) last[rec.name] = std::move(rec);
    due = t + kPublishInterval;
  }
}

FeatureRegistry& Features() {
  static FeatureRegistry registry;
  return registry;
}

}  // namespace nb::reporting
