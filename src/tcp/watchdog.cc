/*
 * Holds the minute check that decides when the process should leave, and the loop that runs it.
 * Tick compares the current bindings fingerprint with the last resolved one and consumes the
 * sniffer activity flags; it only reports. Run waits out each interval on the stop channel, then
 * calls Tick. On a stop request or a message it arms a delayed exit, stops every sniffer and stays
 * in waitForExit. The constructor fills in real hooks for those that are unset; tests replace
 * them.
 */
#include "tcp/watchdog.h"

#include <unistd.h>

#include <exception>
#include <thread>

#include "base/go_list.h"
#include "capture/devices.h"
#include "log/log.h"
#include "tcp/sniffer.h"

namespace nb::tcp {

namespace {

// Counts consecutive empty fingerprints; any resolved fingerprint resets the count.
constexpr int kUnresolvableTicks = 15;
// Counted in ticks, which are minutes at the default interval.
constexpr int kInactiveMinutesLimit = 61;

constexpr std::chrono::seconds kExitAfterStop{10};
constexpr std::chrono::seconds kExitAfterMessage{20};

// Ends the process with status 0 after `d`, whatever the other tasks do.
void ExitAfter(std::chrono::seconds d) {
  // _exit skips atexit handlers and static destructors, so busy threads cannot hold the exit up.
  if (d.count() <= 0) _exit(0);
  std::thread([d] {
    std::this_thread::sleep_for(d);
    _exit(0);
  }).detach();
}

void WaitForever() {
  base::Chan<bool> never(0);
  for (;;) (void)never.Recv();
}

// Detached so the watchdog thread does not wait for the sniffers to stop.
void StopAllSniffersSoon() { std::thread(TcpConnectionSniffer::NukeAllSniffers).detach(); }

bool WaitStop(base::Chan<bool>& stop, NetworkWatchdog::Clock::time_point deadline) {
  bool v = false;
  bool ok = false;
  // The only case is index 0, the stop receive; any other result is taken as the deadline passing.
  return base::SelectUntil({base::SelectCase::Recv(stop, &v, &ok)}, deadline) == 0;
}

}  // namespace

NetworkWatchdog::NetworkWatchdog(Config config) : cfg_(std::move(config)) {
  if (!cfg_.fingerprint) {
    // Captures copies of the options, so the lambda does not read cfg_ later.
    cfg_.fingerprint = [devices = cfg_.devices, b = cfg_.bindings, v6 = cfg_.supportIPv6] {
      return capture::ComputeCurrentBindings(devices, b, v6);
    };
  }
  Hooks& h = cfg_.hooks;
  if (!h.waitStop) h.waitStop = WaitStop;
  if (!h.exitAfter) h.exitAfter = ExitAfter;
  if (!h.stopAllSniffers) h.stopAllSniffers = StopAllSniffersSoon;
  if (!h.waitForExit) h.waitForExit = WaitForever;
}

void NetworkWatchdog::Begin() {
  reference_ = cfg_.fingerprint();
  empty_ticks_ = 0;
  inactive_minutes_ = 0;
}

std::string NetworkWatchdog::Tick(bool* restart) {
  *restart = false;
  std::string msg;
  const std::string f = cfg_.fingerprint();
  auto changed = [&](const std::string& to) {
    return fmt::format("Bindings ({}/{}/{}) changed from {{{}}} to {{{}}}",
                       base::FormatList(cfg_.devices), cfg_.bindings, cfg_.supportIPv6, reference_,
                       to);
  };
  if (!f.empty()) {
    // An empty reference, meaning nothing resolved yet, takes the first resolved fingerprint
    // without a message.
    if (!reference_.empty() && f != reference_) msg = changed(f);
    empty_ticks_ = 0;
  } else if (++empty_ticks_ == kUnresolvableTicks) {
    msg = reference_.empty() ? "Could not resolve bindings" : changed("unresolvable");
  }

  if (cfg_.restart) {
    // Both directions must have been seen within the minute. A minute with responses only
    // clears that flag; one with requests only leaves its flag for the next minute.
    uint32_t one = 1;
    bool active = TcpConnectionSniffer::ResponseSeen().compare_exchange_strong(one, 0);
    one = 1;
    // Because of the short-circuit, the request flag is consumed only when the response flag was.
    active = active && TcpConnectionSniffer::RequestSeen().compare_exchange_strong(one, 0);
    if (active) {
      if (cfg_.checkin) cfg_.checkin->Ok();
      inactive_minutes_ = 0;
    } else {
      // The error is reported from the second consecutive inactive minute onward; the first one
      // only counts.
      if (inactive_minutes_ > 0 && cfg_.checkin) cfg_.checkin->Error("");
      ++inactive_minutes_;
      if (inactive_minutes_ < kInactiveMinutesLimit) {
        log::Debugf("Network watchdog inactivityMinutes = {}", inactive_minutes_);
      } else {
        msg =
            fmt::format("No sniffer activity in {} minutes, forcing agent exit", inactive_minutes_);
        *restart = true;
      }
    }
  }
  // Updated after the comparison, and only when resolved. For prints a, "", b, the tick giving b
  // is still compared against a.
  if (!f.empty()) reference_ = f;
  return msg;
}

void NetworkWatchdog::Run(base::Chan<bool>& stop) {
  const Hooks& h = cfg_.hooks;
  bool leaving = false;
  try {
    Begin();
    log::Debugf("Network watchdog started");
    // next grows by exactly one interval per loop, so the check times do not drift with the time
    // Tick takes.
    auto next = Clock::now() + h.interval;
    for (;;) {
      if (h.waitStop(stop, next)) {
        log::Debugf("Network watchdog was asked to quit");
        leaving = true;
        // Armed before the sniffers are stopped, so the process ends within 10 s even if stopping
        // stalls.
        h.exitAfter(kExitAfterStop);
        h.stopAllSniffers();
        h.waitForExit();
        return;
      }
      next += h.interval;
      bool restart = false;
      std::string msg = Tick(&restart);
      if (msg.empty()) continue;
      log::Warnf("{}", msg);
      leaving = true;
      h.exitAfter(kExitAfterMessage);
      // The restart callback runs only when Tick asked for it and one is configured.
      if (restart && cfg_.restart) cfg_.restart();
      h.stopAllSniffers();
      (void)stop.Recv();
      // Reached after stop yields a value or is closed, which the test hooks do from
      // stopAllSniffers.
      log::Debugf("BreakLoop worked");
      h.waitForExit();
      return;
    }
  } catch (...) {
    // Once leaving, nothing may keep the process alive; before that, capture goes on
    // without a watchdog.
    if (leaving) h.exitAfter(std::chrono::seconds(0));
  }
}

}  // namespace nb::tcp
