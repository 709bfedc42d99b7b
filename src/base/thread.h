// Named long-lived threads. Linux cuts thread names at 15 characters, so
// tasks pass a short form of their name.
#pragma once

#include <pthread.h>

#include <string>
#include <thread>
#include <utility>

namespace nb::base {

inline void SetCurrentThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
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
