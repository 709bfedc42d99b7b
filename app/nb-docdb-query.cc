// The agent's entry point: identity, the entry options, every configuration
// source with its checks, the digest choices, then the driver.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "base/go_list.h"
#include "config/agent_options.h"
#include "config/config.h"
#include "digest/levels.h"
#include "digest/normalize.h"
#include "digest/tags.h"
#include "log/log.h"
#include "shell/config_init.h"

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

  // SEAM: the binding clean-up and the agent driver run here once they exist.
  nb::log::Printf("options validated; the capture driver is not built into this binary yet, "
                  "stopping");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // SEAM: the shared last-resort catcher replaces this once it exists.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    nb::log::WriteLine(nb::log::kFatal, std::string("PANIC: ") + e.what(),
                       std::source_location::current());
  } catch (...) {
    nb::log::WriteLine(nb::log::kFatal, "PANIC: unknown failure", std::source_location::current());
  }
  std::fflush(nullptr);
  std::_Exit(125);
}
