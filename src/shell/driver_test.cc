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
    config::AgentOptions opts;
    opts.host_id = 7;
    opts.num_procs = 2;
    opts.max_conn = 4000;
    opts.capture_mode = c.mode;
    opts.capture_subsampling = c.subsampling;
    ASSERT_TRUE(opts.support_ipv6.Set(c.ipv6_option).ok());
    opts.aggr_uri = config::StringSlice({"udp:a", "/run/agg"});
    opts.api_uri = "https://api.example/api";
    DerivedSettings settings;
    // The binding as configured, before the HTTP ports are cleaned away.
    settings.configured_binding = "10.0.0.1:27017,10.0.0.1:28017";
    settings.support_ipv6 = c.ipv6;
    EXPECT_EQ(StartLine(cfg, opts, settings), c.want);
  }
}

}  // namespace
}  // namespace nb::shell
