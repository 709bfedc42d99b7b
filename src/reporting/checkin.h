// The once-a-minute check-in (process id, version, start time, build id and
// every task's status record) and the agent start-up and shutdown events.
//
// Thread-safety: Send may run from any task; the header is guarded by the
// check-in's own lock, and the API is called outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/ts.h"
#include "delivery/api_client.h"
#include "status/task_status.h"
#include "tick/clock.h"

namespace nb::reporting {

enum class CheckinOutcome { kOk, kFailed, kHttpStatus };

class Checkin {
 public:
  Checkin(std::shared_ptr<tick::Clock> clock = tick::SystemClock(),
          status::TaskStatusTable& table = status::Table())
      : clock_(std::move(clock)), table_(table) {}

  // Fills the header: sha is the part of the build version after its last
  // blank (empty without one).
  void Setup(std::string agent, std::string version, const std::string& build_version,
             delivery::ApiClient* api);
  // One check-in; failures are logged, never retried.
  CheckinOutcome Send(uint64_t host);
  // Checks in on the first tick and then once a minute, at an offset within
  // the minute derived from the token and host id. Ends when `ticks` closes.
  void SendLoop(const std::string& token, uint64_t host, base::Chan<tick::TimePoint>& ticks);

  delivery::AgentStatus Header();

 private:
  std::shared_ptr<tick::Clock> clock_;
  status::TaskStatusTable& table_;
  std::mutex mu_;
  delivery::AgentStatus header_;  // guarded by mu_
  std::string agent_;
  delivery::ApiClient* api_ = nullptr;
};

// The 32-bit seed of an agent's check-in offsets: the low half of the digest
// id of "<token>:<host>".
uint32_t CheckinSeed(const std::string& token, uint64_t host);
// The next check-in time after a check-in at `now`: a second within the
// minute that starts at the next multiple of 60 (now itself when on one).
base::Ts NextCheckinTime(base::Ts now, uint32_t seed);

// "Agent Startup" event with the message "<agent> starting version <version>".
void SendStartupEvent(delivery::ApiClient& api, uint64_t host, const std::string& agent,
                      const std::string& version);
void SendShutdownEvent(delivery::ApiClient& api, uint64_t host, const std::string& message);

// A random (version 4) UUID in its text form.
std::string RandomUuid();

}  // namespace nb::reporting
