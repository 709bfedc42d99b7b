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

#include "config/agent_options.h"
#include "config/config.h"
#include "shell/derived_settings.h"

namespace nb::shell {

// Runs once, on the main thread, before any task starts.
DerivedSettings ConfigInit(config::Config& cfg, config::AgentOptions& opts);

}  // namespace nb::shell
