// Waits on a state for tests, instead of sleeping and hoping it was reached:
// WaitUntil polls a predicate up to a deadline, WaitUntilBlocked waits until
// another thread of this process sleeps in a futex (a mutex or condition
// variable wait, e.g. a channel operation that cannot go on yet).
#pragma once

#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace nb::base {

// Polls `done` until it returns true or `timeout` has passed; returns its
// last answer.
template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the polling interval
  }
  return true;
}

// True once thread `tid` (from gettid()) of this process is blocked in a
// futex wait; false if it is not within `timeout`.
inline bool WaitUntilBlocked(pid_t tid,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  return WaitUntil(
      [&] {
        long nr = -1;  // the system call it is in; "running" reads as no number
        std::ifstream(path) >> nr;
        return nr == SYS_futex;
      },
      timeout);
}

}  // namespace nb::base
