/*
 * Drives NetworkWatchdog::Tick directly, without Run, using scripted fingerprints and the
 * sniffer's static activity flags. Each case checks which tick returns a leave message and whether
 * a restart is requested.
 */
#include "tcp/watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcp/sniffer.h"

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
    // Once the script runs out, the last fingerprint repeats, so a script ending in "" stays
    // unresolvable.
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
  // The reference resolves, then 15 empty ticks follow; the 15th consecutive one returns the
  // message.
  std::vector<std::string> gone(16, "");
  gone[0] = a;
  // Never resolved: ticks 1 to 14 are silent, and tick 15 reports with no reference to compare
  // against.
  std::vector<std::string> never(16, "");
  // Ticks 1 to 13 are empty, tick 14 gives a silently (the empty reference takes it and the empty
  // count resets), and tick 15 gives b, a change from a.
  std::vector<std::string> late(14, "");
  late.push_back(a);
  late.push_back(b);
  const std::vector<Case> cases = {
      {"unchanged", {a, a, a, a}, 0, ""},
      {"a new address", {a, a, b}, 2,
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
    // One tick per scripted print after the reference, which Begin consumed.
    for (int tick = 1; tick < static_cast<int>(c.prints.size()); ++tick) {
      // Starts true to show that Tick clears it.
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
  // Both flags were 1, so both are consumed.
  EXPECT_EQ(TcpConnectionSniffer::RequestSeen().load(), 0u);
  // Requests only: inactive, and the request flag stays set.
  for (int minute = 1; minute < 61; ++minute) {
    TcpConnectionSniffer::RequestSeen() = 1;
    ASSERT_EQ(w.Tick(&restart), "") << minute;
    ASSERT_FALSE(restart);
    // The response flag is 0, so its exchange fails and the request exchange is skipped, leaving
    // the flag at 1.
    EXPECT_EQ(TcpConnectionSniffer::RequestSeen().load(), 1u);
  }
  // Minutes 1 to 60 bring the count to 60; this 61st inactive tick reaches the limit.
  EXPECT_EQ(w.Tick(&restart), "No sniffer activity in 61 minutes, forcing agent exit");
  EXPECT_TRUE(restart);
  // Without a restart callback nothing is checked.
  TcpConnectionSniffer::RequestSeen() = 0;
  NetworkWatchdog quiet = s.Make(false);
  quiet.Begin();
  // No restart callback means the flags are never read, so 70 quiet minutes still give no message.
  for (int minute = 0; minute < 70; ++minute) ASSERT_EQ(quiet.Tick(&restart), "");
}

}  // namespace
}  // namespace nb::tcp
