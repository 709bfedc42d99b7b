/*
 * Polls a PID's namespace inode every 5 s and, once it reads 0, warns, sleeps 10 s and calls the
 * exit hook; unset hooks fall back to real sleeping and std::_Exit, which skips destructors and
 * exit handlers.
 */
#include "host/pid_watchdog.h"

#include <cstdlib>
#include <thread>

#include "host/netns.h"
#include "log/log.h"

namespace nb::host {

namespace {
constexpr std::chrono::seconds kCheckEvery{5};
constexpr std::chrono::seconds kExitDelay{10};
}  // namespace

void RunPidWatchdog(int pid, PidWatchdogHooks hooks) {
  if (!hooks.sleep) hooks.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  if (!hooks.exit) hooks.exit = [](int status) { std::_Exit(status); };
  log::Debugf("pidWatchdog({})", pid);
  for (;;) {
    hooks.sleep(kCheckEvery);
    if (GetNetNamespaceInode(pid) != 0) continue;
    log::Warnf("PID {} disappeared, exiting in {} seconds", pid, kExitDelay.count());
    hooks.sleep(kExitDelay);
    hooks.exit(0);
    // Reached only when an exit hook returns, as a test's does.
    return;
  }
}

}  // namespace nb::host
