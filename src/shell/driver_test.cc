/*
 * Checks the start line StartLine builds for two cases: automatic IPv6 that ended disabled, with
 * no subsampling, in sync mode; and forced IPv6 with subsampling 3, in a mode parsed from "ASYNC".
 * Everything else is held fixed.
 */
#include "shell/driver.h"

#include <gtest/gtest.h>

namespace nb::shell {
namespace {

TEST(DriverTest, StartLine) {
  config::Config cfg;
  cfg.name = "nb-docdb-query";
  cfg.version = "1.8.429";
  struct Case {
    std::string ipv6_option;
    bool ipv6;
    uint64_t subsampling;
    std::string mode;
    std::string want;
  };
  // Shared by both expected lines, matching the fixed connection limit and the default digest
  // slots.
  const std::string tail = "maxConn=4000 maxDigestSlots=20000, ";
  const Case cases[] = {
      {"auto", false, 0, "sync",
       "nb-docdb-query version 1.8.429 (sync/2) on host 7 starting, binding to "
       "10.0.0.1:27017,10.0.0.1:28017 (IPv6 auto->disabled) " +
           tail + "sending to [udp:a /run/agg] and https://api.example/api"},
      {"true", true, 3, "ASYNC",
       "nb-docdb-query version 1.8.429 (async/2) on host 7 starting, binding to "
       "10.0.0.1:27017,10.0.0.1:28017 (IPv6 enabled) " +
           tail + "subsampling 2**3, sending to [udp:a /run/agg] and https://api.example/api"},
  };
  for (const Case& c : cases) {
    AgentSettings settings;
    settings.host = 7;
    settings.num_procs = 2;
    settings.capture.max_conn = 4000;
    // "ASYNC" is expected to print as async, so the mode parse is not case-sensitive.
    settings.capture.mode = *ParseCaptureMode(c.mode);
    settings.capture.capture.subsampling = static_cast<int>(c.subsampling);
    // Only the "auto" option sets the auto flag; the "true" case prints plain "enabled".
    settings.capture.support_ipv6_auto = c.ipv6_option == "auto";
    settings.capture.capture.supportIPv6 = c.ipv6;
    settings.aggregator.uris = {"udp:a", "/run/agg"};
    settings.api_uri = "https://api.example/api";
    // The binding as configured, before the HTTP ports are cleaned away.
    settings.capture.configured_binding = "10.0.0.1:27017,10.0.0.1:28017";
    EXPECT_EQ(StartLine(cfg, settings), c.want);
  }
}

}  // namespace
}  // namespace nb::shell
