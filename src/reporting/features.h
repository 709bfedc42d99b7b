// Feature states: user-visible capabilities of the agent ("Query Metrics",
// "Query Samples") with a service state from a fixed ladder, a severity and
// an explanation, published to the API whenever something changed. A short
// batching delay folds bursts of changes into one publication.
//
// Thread-safety: features change from any task; one registry lock guards the
// registry, every feature's fields and the changed flag. The send loop holds
// it only while copying, never while talking to the API.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "delivery/api_client.h"
#include "status/state.h"
#include "tick/clock.h"

namespace nb::reporting {

enum ServiceState : uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kStateOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};
enum Severity : uint8_t { kSeverityDefault = 0, kInfo = 1, kWarn = 2, kError = 3 };

std::string_view ServiceStateText(uint8_t state);  // "?" outside 1..9
std::string_view SeverityText(uint8_t severity);    // "?" outside 1..3

inline constexpr int kFirstPublishDelay = 15;  // seconds after the loop starts
inline constexpr int kPublishInterval = 15;
inline constexpr int kBatchDelay = 3;
inline constexpr int kRetryInterval = 37;

class FeatureRegistry;

class Feature : public std::enable_shared_from_this<Feature> {
 public:
  // Each status change of the check-in state sets this feature, for as long
  // as the feature stays registered (Started ->
  // Initializing, OK -> Ok, Warn/Error/Timeout/Unfinished -> TemporaryFailure,
  // ExitedOK -> Cancelled, ExitedWarn/Exited -> Failed).
  void MirrorCheckin(status::State& state);
  // From now on a change to Ok stores this state instead.
  void OverrideOkState(uint8_t state, uint8_t severity, std::string extra);
  void SetAttribute(const std::string& name, const std::string& value);
  void SetState(uint8_t state) { SetStateExtra(state, kSeverityDefault, ""); }
  void SetStateExtra(uint8_t state, uint8_t severity, std::string extra);
  void SetStateIf(uint8_t expected, uint8_t state, uint8_t severity, std::string extra);
  void SetStateIfNot(uint8_t expected, uint8_t state, uint8_t severity, std::string extra);

 private:
  friend class FeatureRegistry;
  Feature(FeatureRegistry& reg, std::string name, std::string description, base::Ts now);
  void ChangeLocked(uint8_t state, uint8_t severity, std::string extra);
  delivery::AgentFeature RecordLocked() const;

  FeatureRegistry& reg_;
  // Everything below is guarded by the registry lock.
  std::string name_;
  std::string description_;
  uint8_t state_ = kUninitialized;
  uint8_t severity_ = kInfo;
  std::string extra_;
  uint8_t ok_state_ = kUninitialized;  // the Ok override; 1 means none
  uint8_t ok_severity_ = 0;
  std::string ok_extra_;
  std::map<std::string, std::string> attributes_;
  base::Ts began_ = 0;
  base::Ts last_report_ = 0;
  uint64_t reports_ = 0;
};

class FeatureRegistry {
 public:
  explicit FeatureRegistry(std::shared_ptr<tick::Clock> clock = tick::SystemClock())
      : clock_(std::move(clock)) {}

  // A feature in state Uninitialized, replacing one of the same name.
  std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);
  // Every feature's published record, ordered by name.
  std::vector<delivery::AgentFeature> Records();

  // Publishes the registry until `ticks` closes (see kFirstPublishDelay and
  // the other intervals above).
  void SendLoop(const std::string& agent, uint64_t host, delivery::ApiClient& api,
                base::Chan<tick::TimePoint>& ticks);

 private:
  friend class Feature;
  base::Ts Now();

  std::shared_ptr<tick::Clock> clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Feature>> features_;  // guarded by mu_
  bool changed_ = false;                                      // guarded by mu_
};

// The process-wide registry.
FeatureRegistry& Features();

}  // namespace nb::reporting
