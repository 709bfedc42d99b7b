// Termination signals: SIGHUP, SIGINT and SIGTERM (and host::SelfInterrupt)
// stop the agent at once, without the orderly shutdown. The first one sends
// the shutdown event to the monitoring API, waiting for it at most 5.5
// seconds so that a dead API cannot hold up a service stop, and the process
// exits with status 0. Later signals are not handled: the process is already
// on its way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "delivery/api_client.h"

namespace nb::shell {

inline constexpr std::chrono::milliseconds kShutdownEventWait{5500};

// "hangup", "interrupt", "terminated"; "signal N" for any other.
std::string SignalDescription(int sig);

// Keeps the three signals away from the calling thread and from every thread
// it starts afterwards: they are taken by the handling task alone, so they
// never land in a thread blocked in a capture read.
void BlockStandardSignals();

// Routes the three signals into the process-wide signal queue, lets the
// calling task take them, and there handles the first one: never returns. A
// second call in the same process is a programming error.
[[noreturn]] void HandleStandardSignals(std::shared_ptr<delivery::ApiClient> api, uint64_t host,
                                        std::string agent, std::string version);

}  // namespace nb::shell
