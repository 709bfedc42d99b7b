// Named long-lived threads. Linux cuts thread names at 15 characters, so
// tasks pass a short form of their name.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <string>
#include <thread>
#include <utility>

namespace nb::base {

inline void SetCurrentThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Makes the calling thread a batch thread (Linux SCHED_BATCH; its share of
// the CPU is unchanged): when another thread wakes it, it waits for the waker
// to block or use up its time slice instead of preempting it. For consumers of
// a steady stream from a busier thread, such as the query-event pipeline: on
// one CPU (the agent's default) a consumer woken for every event would
// otherwise take the CPU from the capture thread each time, two context
// switches per event and stage; as a batch thread it runs a little later and
// takes whatever queued up meanwhile in one go. Does nothing where the
// policy cannot be set.
inline void RunAsBatchThread() {
  const sched_param param{};
  (void)sched_setscheduler(0, SCHED_BATCH, &param);
}

// Starts fn on a new std::jthread named `name`. fn may take a std::stop_token.
template <typename F>
std::jthread StartThread(std::string name, F fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token st) mutable {
    SetCurrentThreadName(name);
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      fn(st);
    } else {
      fn();
    }
  });
}

}  // namespace nb::base
