// The network watchdog: once a minute it checks that the server endpoints still resolve
// to the same concrete bindings and that query traffic is being seen. When the bindings
// change, stay unresolvable for 15 minutes, or no traffic is seen for 61 minutes, it
// stops every sniffer and ends the process (status 0) so that the supervisor starts it
// afresh; it never retries by itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "status/state.h"

namespace nb::tcp {

class NetworkWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // What Run does to time and to the process; the defaults are the real ones, tests
  // replace them to follow a run without waiting.
  struct Hooks {
    Clock::duration interval = std::chrono::seconds(60);  // between checks
    // Waits for a value or the close of `stop` until `deadline`: true when it came.
    std::function<bool(base::Chan<bool>& stop, Clock::time_point deadline)> waitStop;
    // Arranges for the process to end with status 0 after `d` (at once for 0).
    std::function<void(std::chrono::seconds d)> exitAfter;
    // Stops every sniffer from a task of its own.
    std::function<void()> stopAllSniffers;
    // Where a leaving watchdog stays until the process ends; never returns by default.
    std::function<void()> waitForExit;
  };

  struct Config {
    std::vector<std::string> devices;  // the capture-device option, empty for all
    std::string bindings;              // the binding option as configured
    bool supportIPv6 = false;
    std::shared_ptr<status::State> checkin;  // the "Pcap" state
    std::function<void()> restart;           // the driver's; empty: no activity check
    // The bindings fingerprint now; ComputeCurrentBindings unless replaced.
    std::function<std::string()> fingerprint;
    Hooks hooks;  // unset members take the real behaviour
  };

  explicit NetworkWatchdog(Config config);

  // Starts from the current fingerprint as the reference.
  void Begin();
  // One minute's check. Returns the warning to leave with, or "" to go on; *restart
  // says whether the restart callback is due.
  std::string Tick(bool* restart);

  // Begin, then a Tick every 60 s until a reason to leave or the stop signal (a value or
  // the close of `stop`). A stop request leaves after 10 s, a reason to leave after 20 s
  // (calling the restart callback first when it is due), stopping every sniffer. Ends
  // the process and does not return, except after an unexpected failure before it
  // began leaving: then capture goes on without it.
  void Run(base::Chan<bool>& stop);

 private:
  Config cfg_;
  std::string reference_;
  int empty_ticks_ = 0;
  int inactive_minutes_ = 0;
};

}  // namespace nb::tcp
