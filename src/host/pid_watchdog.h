// The joined-process watchdog. The capture namespace is the network namespace of the
// database's process; when that process is gone the namespace is no longer the
// database's, so the agent ends (status 0) and its supervisor starts it afresh to find
// the database's new process.
#pragma once

#include <chrono>
#include <functional>

namespace nb::host {

// What the watchdog does to time and to the process; tests replace them.
struct PidWatchdogHooks {
  std::function<void(std::chrono::seconds)> sleep;  // default: sleeps
  std::function<void(int status)> exit;             // default: ends the process
};

// Checks every 5 s that `pid` still has a network namespace; once it has none, warns
// "PID <pid> disappeared, exiting in 10 seconds" and ends the process with status 0
// 10 s later. Runs on the calling thread and returns only when the exit hook does.
void RunPidWatchdog(int pid, PidWatchdogHooks hooks = {});

}  // namespace nb::host
