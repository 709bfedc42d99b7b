// Start-up of the agent's configuration after the entry point has registered
// its own options: registers the option table, reads every source, then
// checks the options and derives the settings the rest of the agent reads.
// Every failure ends the process with a fixed message and exit status before
// any task starts:
//   0  help, help-json, help-secret, license, version, build-version
//   1  option errors and every check logged at FATAL
//   3  missing API token
//   4  bad proxy
//   7  configuration fetch from the API failed
//   9  no capture privileges and no usable capture helper
#pragma once

#include <memory>

#include "config/agent_options.h"
#include "config/config.h"
#include "shell/agent_settings.h"

namespace nb::delivery {
class ApiClient;
}

namespace nb::shell {

struct ConfiguredAgent {
  AgentSettings settings;
  std::shared_ptr<delivery::ApiClient> api_client;
};

// Runs once, on the main thread, before any task starts. The process-wide
// settings are installed on return.
ConfiguredAgent ConfigInit(config::Config& cfg, config::AgentOptions& opts);

// The checks right after the parse: a parse error (status 1), help-secret and
// license (printed, status 0), the log level, host-id 0 (status 1).
void ParseOptions(config::Config& cfg, config::AgentOptions& opts);

}  // namespace nb::shell
