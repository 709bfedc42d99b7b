// The agent driver: takes the process lock, starts the whole-second ticker,
// reports configuration and start-up to the API, creates every queue and
// task, captures from the first configured source (capture file, capture
// helper or live devices) until capture ends, then stops the tasks in order.
//
// Every way out of capture ends the process; nothing restarts capture inside
// it (the supervisor or service manager starts the agent again). Paths that
// end the process from inside: another instance holds the lock (5), a sniffer
// cannot be made (1), a non-last device's capture ended (0), the shutdown
// stalled for 4 seconds after the ticker stopped (0).
//
// Runs once per process, on the main thread, after ConfigInit.
#pragma once

#include <cstdint>
#include <memory>

#include "config/config.h"
#include "delivery/api_client.h"
#include "mongo/connection_state.h"
#include "shell/agent_settings.h"
#include "tcp/handler.h"

namespace nb::shell {

inline constexpr std::chrono::seconds kExitWatchdogDelay{4};
inline constexpr std::chrono::seconds kForcedExitDelay{10};
inline constexpr std::chrono::seconds kNoDeviceWait{60};

struct DriverInput {
  const config::Config& cfg;
  const AgentSettings& settings;
  std::shared_ptr<delivery::ApiClient> api_client;
  // The query-event queue every decoder of every connection sends on.
  mongo::EventQueue& events;
  // Makes the decoder of each new connection.
  tcp::TcpConnectionHandlerFactory factory;
};

// Returns once capture has ended and the shutdown sequence has completed.
void RunSnifferAgent(const DriverInput& in);

// "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) ..."
// `support_ipv6` is the IPv6 decision.
std::string StartLine(const config::Config& cfg, const AgentSettings& settings);

}  // namespace nb::shell
