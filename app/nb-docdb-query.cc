// The agent's entry point: identity, the entry options, every configuration
// source with its checks, the digest choices, then the driver.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/go_list.h"
#include "config/agent_options.h"
#include "config/config.h"
#include "digest/levels.h"
#include "digest/normalize.h"
#include "digest/tags.h"
#include "log/log.h"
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

  nb::shell::DerivedSettings settings = nb::shell::ConfigInit(cfg, opts);

  nb::digest::SetLevels(static_cast<nb::digest::SortLevel>(opts.digest_sort.Int()),
                        static_cast<nb::digest::StripLevel>(opts.digest_strip.Int()));
  if (!nb::digest::SetCollapsiblePrefixes(opts.digest_pfx_collapse.Items())) {
    nb::log::Warnf("invalid collapsible prefix in {}",
                   nb::base::FormatList(opts.digest_pfx_collapse.Items()));
    (void)nb::digest::SetCollapsiblePrefixes({});
  }
  (void)nb::digest::SetTagOptions(nb::digest::ParseTagMode(opts.digest_tags.String()),
                                  opts.tag_delimiters.String());

  (void)cfg.Set("binding", nb::shell::CleanBindings(opts.binding));

  // Shared by every decoder of every connection of every capture source.
  static nb::mongo::EventQueue events(nb::mongo::kEventQueueCapacity);
  nb::shell::RunSnifferAgent(nb::shell::DriverInput{
      .cfg = cfg,
      .opts = opts,
      .settings = settings,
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
