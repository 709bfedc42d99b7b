#include "host/signal_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace nb::host {
namespace {

int RecvWithin(std::chrono::seconds limit) {
  int sig = 0;
  auto st = SignalQueue().RecvUntil(sig, std::chrono::steady_clock::now() + limit);
  return st == base::RecvStatus::kValue ? sig : 0;
}

TEST(SignalQueue, SelfInterruptAndPlatformSignals) {
  NotifyStandardSignals();
  EXPECT_TRUE(SelfInterrupt());
  EXPECT_FALSE(SelfInterrupt());  // capacity 1: the second one is dropped
  EXPECT_EQ(RecvWithin(std::chrono::seconds(0)), SIGINT);

  // A signal from outside is queued instead of ending the process.
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    ASSERT_EQ(raise(sig), 0);
    EXPECT_EQ(RecvWithin(std::chrono::seconds(10)), sig);
  }
}

}  // namespace
}  // namespace nb::host
