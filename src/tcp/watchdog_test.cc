#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"
#include "tcp/sniffer.h"
#include "tcp/watchdog.h"

namespace nb::tcp {
namespace {

// A watchdog whose fingerprints come from a script, one per call.
struct Scripted {
  std::vector<std::string> prints;
  size_t next = 0;
  NetworkWatchdog Make(bool with_restart) {
    NetworkWatchdog::Config c;
    c.devices = {"eth0"};
    c.bindings = "0.0.0.0:27017";
    c.fingerprint = [this] { return next < prints.size() ? prints[next++] : prints.back(); };
    if (with_restart) c.restart = [] {};
    return NetworkWatchdog(std::move(c));
  }
};

TEST(Watchdog, BindingChanges) {
  struct Case {
    const char* name;
    std::vector<std::string> prints;  // the reference, then one per tick
    int leave_at;                     // 1-based tick that returns a message, 0: none
    std::string msg;
  };
  const std::string a = "eth0:10.0.0.5:27017";
  const std::string b = "eth0:10.0.0.5:27017,10.0.0.6:27017";
  std::vector<std::string> gone(16, "");
  gone[0] = a;
  std::vector<std::string> never(16, "");
  std::vector<std::string> late(14, "");
  late.push_back(a);
  late.push_back(b);
  const std::vector<Case> cases = {
      {"unchanged", {a, a, a, a}, 0, ""},
      {"a new address",
       {a, a, b},
       2,
       "Bindings ([eth0]/0.0.0.0:27017/false) changed from {" + a + "} to {" + b + "}"},
      {"unresolvable for 15 minutes", gone, 15,
       "Bindings ([eth0]/0.0.0.0:27017/false) changed from {" + a + "} to {unresolvable}"},
      {"never resolved", never, 15, "Could not resolve bindings"},
      {"resolved late becomes the reference", late, 15,
       "Bindings ([eth0]/0.0.0.0:27017/false) changed from {" + a + "} to {" + b + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s{c.prints};
    NetworkWatchdog w = s.Make(false);
    w.Begin();
    for (int tick = 1; tick < static_cast<int>(c.prints.size()); ++tick) {
      bool restart = true;
      std::string msg = w.Tick(&restart);
      EXPECT_FALSE(restart);
      if (tick == c.leave_at) {
        EXPECT_EQ(msg, c.msg);
        break;
      }
      EXPECT_EQ(msg, "") << "tick " << tick;
    }
  }
}

TEST(Watchdog, InactivityForcesARestartAfter61Minutes) {
  Scripted s{{"x"}};
  NetworkWatchdog w = s.Make(true);
  w.Begin();
  bool restart = false;
  // Requests and responses in a minute: active.
  TcpConnectionSniffer::RequestSeen() = 1;
  TcpConnectionSniffer::ResponseSeen() = 1;
  EXPECT_EQ(w.Tick(&restart), "");
  EXPECT_EQ(TcpConnectionSniffer::RequestSeen().load(), 0u);
  // Requests only: inactive, and the request flag stays set.
  for (int minute = 1; minute < 61; ++minute) {
    TcpConnectionSniffer::RequestSeen() = 1;
    ASSERT_EQ(w.Tick(&restart), "") << minute;
    ASSERT_FALSE(restart);
    EXPECT_EQ(TcpConnectionSniffer::RequestSeen().load(), 1u);
  }
  EXPECT_EQ(w.Tick(&restart), "No sniffer activity in 61 minutes, forcing agent exit");
  EXPECT_TRUE(restart);
  // Without a restart callback nothing is checked.
  TcpConnectionSniffer::RequestSeen() = 0;
  NetworkWatchdog quiet = s.Make(false);
  quiet.Begin();
  for (int minute = 0; minute < 70; ++minute) ASSERT_EQ(quiet.Tick(&restart), "");
}

// Run with every effect on time and on the process recorded instead of done: each
// wait for the stop signal is one minute (its deadline recorded) unless the script
// says the stop came; the stop of all sniffers closes the stop signal, as the driver
// does once the sniffers have returned.
struct RunRecorder {
  std::vector<std::string> prints = {"eth0:10.0.0.5:27017"};
  int stop_at_wait = 0;  // 1-based wait at which the stop request comes; 0: never
  bool with_restart = false;
  bool restart_throws = false;
  std::vector<NetworkWatchdog::Clock::duration> waits;  // deadline minus the run's start
  std::vector<std::string> events;
  std::string log;

  void Run() {
    base::Chan<bool> stop(0);
    size_t next_print = 0;
    NetworkWatchdog::Config c;
    c.bindings = "0.0.0.0:27017";
    c.fingerprint = [&] {
      if (prints.empty()) throw std::runtime_error("no fingerprint");
      return prints[std::min(next_print++, prints.size() - 1)];
    };
    if (with_restart) {
      c.restart = [&] {
        events.push_back("restart");
        if (restart_throws) throw std::runtime_error("restart failed");
      };
    }
    const auto start = NetworkWatchdog::Clock::now();
    c.hooks.waitStop = [&](base::Chan<bool>&, NetworkWatchdog::Clock::time_point deadline) {
      waits.push_back(deadline - start);
      return static_cast<int>(waits.size()) == stop_at_wait;
    };
    c.hooks.exitAfter = [&](std::chrono::seconds d) {
      events.push_back("exit after " + std::to_string(d.count()) + "s");
    };
    c.hooks.stopAllSniffers = [&] {
      events.push_back("stop sniffers");
      stop.Close();
    };
    c.hooks.waitForExit = [&] { events.push_back("wait for exit"); };
    NetworkWatchdog w(std::move(c));
    log::SetLevel(log::kDebug);
    testing::internal::CaptureStderr();
    w.Run(stop);
    log = testing::internal::GetCapturedStderr();
    log::SetLevel(log::kInfo);
  }
};

using Events = std::vector<std::string>;

TEST(WatchdogRun, ChecksEveryMinuteUntilAskedToQuit) {
  TcpConnectionSniffer::RequestSeen() = 0;
  TcpConnectionSniffer::ResponseSeen() = 0;
  RunRecorder r;
  r.stop_at_wait = 4;
  r.Run();
  ASSERT_EQ(r.waits.size(), 4u);
  EXPECT_GE(r.waits[0], std::chrono::seconds(60));
  EXPECT_LT(r.waits[0], std::chrono::seconds(61));
  for (size_t i = 1; i < r.waits.size(); ++i) {
    EXPECT_EQ(r.waits[i] - r.waits[i - 1], std::chrono::seconds(60)) << i;
  }
  EXPECT_EQ(r.events, (Events{"exit after 10s", "stop sniffers", "wait for exit"}));
  EXPECT_NE(r.log.find("Network watchdog started"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("Network watchdog was asked to quit"), std::string::npos) << r.log;
}

TEST(WatchdogRun, LeavesAfterAMessage) {
  const std::string a = "eth0:10.0.0.5:27017";
  const std::string b = "eth0:10.0.0.5:27017,10.0.0.6:27017";
  struct Case {
    const char* name;
    std::vector<std::string> prints;
    bool with_restart;
    size_t waits;  // ticks until the message
    std::string warning;
    Events events;
  };
  const std::vector<Case> cases = {
      {"bindings changed",
       {a, a, b},
       true,
       2,
       "Bindings ([]/0.0.0.0:27017/false) changed from {" + a + "} to {" + b + "}",
       {"exit after 20s", "stop sniffers", "wait for exit"}},
      // Every minute inactive: the restart callback runs once, before the sniffers stop.
      {"no traffic for 61 minutes",
       {a},
       true,
       61,
       "No sniffer activity in 61 minutes, forcing agent exit",
       {"exit after 20s", "restart", "stop sniffers", "wait for exit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpConnectionSniffer::RequestSeen() = 0;
    TcpConnectionSniffer::ResponseSeen() = 0;
    RunRecorder r;
    r.prints = c.prints;
    r.with_restart = c.with_restart;
    r.Run();
    EXPECT_EQ(r.waits.size(), c.waits);
    EXPECT_EQ(r.events, c.events);
    // The warning, then (after the stop signal) the word that the sniffers stopped.
    size_t warned = r.log.find("[WARN] pid[");
    ASSERT_NE(warned, std::string::npos) << r.log;
    EXPECT_NE(r.log.find(c.warning, warned), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("BreakLoop worked", warned), std::string::npos) << r.log;
  }
}

TEST(WatchdogRun, FailureEndsTheProcessOnlyOnceLeaving) {
  TcpConnectionSniffer::RequestSeen() = 0;
  TcpConnectionSniffer::ResponseSeen() = 0;
  RunRecorder before;  // no fingerprint at start: the watchdog ends, capture goes on
  before.prints = {};
  before.Run();
  EXPECT_EQ(before.events, Events{});

  RunRecorder leaving;  // the restart callback fails: the process ends at once
  leaving.with_restart = true;
  leaving.restart_throws = true;
  leaving.Run();
  EXPECT_EQ(leaving.events, (Events{"exit after 20s", "restart", "exit after 0s"}));
}

}  // namespace
}  // namespace nb::tcp
