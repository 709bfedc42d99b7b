#include "host/pid_watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"

namespace nb::host {
namespace {

// A child that lives until the watchdog's third check, then is killed and reaped: the
// watchdog warns at the next check and ends the process 10 s later, with status 0.
TEST(PidWatchdog, ExitsTenSecondsAfterTheProcessIsGone) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) pause();
  }
  std::vector<int> sleeps;
  std::vector<int> exits;
  PidWatchdogHooks hooks;
  hooks.sleep = [&](std::chrono::seconds d) {
    sleeps.push_back(static_cast<int>(d.count()));
    if (sleeps.size() == 3) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  };
  hooks.exit = [&](int status) { exits.push_back(status); };
  testing::internal::CaptureStderr();
  RunPidWatchdog(child, hooks);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sleeps, (std::vector<int>{5, 5, 5, 10}));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_NE(log.find("[WARN] pid[" + std::to_string(getpid()) + "] PID " + std::to_string(child) +
                     " disappeared, exiting in 10 seconds"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace nb::host
