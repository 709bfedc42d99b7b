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

constexpr int kUnresolvableTicks = 15;
constexpr int kInactiveMinutesLimit = 61;

// Ends the process with status 0 after `d`, whatever the other tasks do.
void ExitAfter(std::chrono::seconds d) {
  std::thread([d] {
    std::this_thread::sleep_for(d);
    _exit(0);
  }).detach();
}

[[noreturn]] void WaitForever() {
  base::Chan<bool> never(0);
  for (;;) (void)never.Recv();
}

void StopAllSniffersSoon() { std::thread(TcpConnectionSniffer::NukeAllSniffers).detach(); }

}  // namespace

NetworkWatchdog::NetworkWatchdog(Config config) : cfg_(std::move(config)) {
  if (!cfg_.fingerprint) {
    cfg_.fingerprint = [devices = cfg_.devices, b = cfg_.bindings, v6 = cfg_.supportIPv6] {
      return capture::ComputeCurrentBindings(devices, b, v6);
    };
  }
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
                       base::FormatList(cfg_.devices), cfg_.bindings, cfg_.supportIPv6,
                       reference_, to);
  };
  if (!f.empty()) {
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
    active = active && TcpConnectionSniffer::RequestSeen().compare_exchange_strong(one, 0);
    if (active) {
      if (cfg_.checkin) cfg_.checkin->Ok();
      inactive_minutes_ = 0;
    } else {
      if (inactive_minutes_ > 0 && cfg_.checkin) cfg_.checkin->Error("");
      ++inactive_minutes_;
      if (inactive_minutes_ < kInactiveMinutesLimit) {
        log::Debugf("Network watchdog inactivityMinutes = {}", inactive_minutes_);
      } else {
        msg = fmt::format("No sniffer activity in {} minutes, forcing agent exit",
                          inactive_minutes_);
        *restart = true;
      }
    }
  }
  if (!f.empty()) reference_ = f;
  return msg;
}

void NetworkWatchdog::Run(base::Chan<bool>& stop) {
  bool leaving = false;
  try {
    Begin();
    log::Debugf("Network watchdog started");
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      bool v = false;
      bool ok = false;
      if (base::SelectUntil({base::SelectCase::Recv(stop, &v, &ok)}, next) == 0) {
        log::Debugf("Network watchdog was asked to quit");
        leaving = true;
        ExitAfter(std::chrono::seconds(10));
        StopAllSniffersSoon();
        WaitForever();
      }
      next += std::chrono::seconds(60);
      bool restart = false;
      std::string msg = Tick(&restart);
      if (msg.empty()) continue;
      log::Warnf("{}", msg);
      leaving = true;
      ExitAfter(std::chrono::seconds(20));
      if (restart && cfg_.restart) cfg_.restart();
      StopAllSniffersSoon();
      (void)stop.Recv();
      log::Debugf("BreakLoop worked");
      WaitForever();
    }
  } catch (...) {
    // Once leaving, nothing may keep the process alive; before that, capture goes on
    // without a watchdog.
    if (leaving) _exit(0);
  }
}

}  // namespace nb::tcp
