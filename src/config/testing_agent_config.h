// Test helper: the agent's full option table, registered the way start-up
// registers it, reading no default configuration file.
#pragma once

#include <string>

#include "config/agent_options.h"
#include "config/config.h"

namespace nb::config {

struct TestAgentConfig {
  explicit TestAgentConfig(std::string config_files) {
    RegisterEntryOptions(cfg, opts);
    RegisterAgentOptions(cfg, opts);
    RegisterMetricsOptions(cfg, opts);
    cfg.config_file = std::move(config_files);
  }
  Config cfg;
  AgentOptions opts;
};

}  // namespace nb::config
