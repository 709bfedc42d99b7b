// The agent's entry point: identity, the entry options, every configuration
// source with its checks and the settings mapped from them, then the driver.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/agent_options.h"
#include "config/config.h"
#include "mongo/connection_state.h"
#include "shell/config_init.h"
#include "shell/driver.h"
#include "shell/entry.h"

extern char** environ;

namespace {

int Run(int argc, char** argv) {
  // Lives for the whole run: other parts read the options through it.
  static nb::config::Config cfg;
  static nb::config::AgentOptions opts;
  nb::config::RegisterEntryOptions(cfg, opts);
  cfg.build_version = NB_BUILD_VERSION;
  cfg.SetProcessArgs(std::vector<std::string>(argv + 1, argv + argc));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  cfg.SetEnvironment(std::move(env));

  // Every setting is mapped, and the process-wide ones installed, in here.
  nb::shell::ConfiguredAgent agent = nb::shell::ConfigInit(cfg, opts);

  // Shared by every decoder of every connection of every capture source.
  static nb::mongo::EventQueue events(nb::mongo::kEventQueueCapacity);
  nb::shell::RunSnifferAgent(nb::shell::DriverInput{
      .cfg = cfg,
      .settings = agent.settings,
      .api_client = agent.api_client,
      .events = events,
      .factory =
          [](const nb::tcp::ConnectionInfo&) {
            auto decoder = std::make_unique<nb::mongo::MongoDBConnectionState>(events);
            decoder->OnClear();
            return decoder;
          },
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  nb::shell::ExitNow(nb::shell::CatchPanic([&] { return Run(argc, argv); }));
}
