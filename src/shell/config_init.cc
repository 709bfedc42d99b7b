/*
 * Turns registered options into running settings. It parses them, checks the capture privileges,
 * the API token and the proxy, and can overlay configuration fetched from the API before the range
 * checks. It then chooses the log destination, expands and installs the binding, maps the options
 * into AgentSettings and applies the process-wide parts. Each failure goes through log::FatalExit
 * with a fixed status or through log::Fatalf, so the order of the steps decides which message a
 * broken configuration produces.
 */
#include "shell/config_init.h"

#include <cstdio>
#include <cstdlib>

#include "base/go_quote.h"
#include "capture/devices.h"
#include "delivery/api_client.h"
#include "host/bindings.h"
#include "host/host_facts.h"
#include "host/netns.h"
#include "host/supervisor.h"
#include "log/log.h"
#include "metrics/sketch.h"
#include "net/transport.h"
#include "shell/process_threads.h"
#include "tcp/sniffer.h"

namespace nb::shell {
namespace {

// Writes the text byte for byte to standard output and ends the process with status 0; used for
// the help-secret and license output.
void PrintAndExit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::exit(0);
}

// With a dump file, or when the privilege check passes, no helper is needed and pcap_helper is
// cleared. Otherwise a helper path must be given and must pass CheckExePermissions, or the process
// ends with status 9.
void CheckCapturePrivileges(config::AgentOptions& opts) {
  if (!opts.dump_file.empty() || host::CurrentProcessHasPrivileges(2)) {
    opts.pcap_helper.clear();
    return;
  }
  if (opts.pcap_helper.empty()) log::FatalExit(9, "need to run as root / elevated admin");
  if (auto st = host::CheckExePermissions(opts.pcap_helper); !st.ok()) {
    log::FatalExit(9, "pcap-helper {} invalid: {}", base::Quote(opts.pcap_helper), st.message());
  }
}

// Limits that would otherwise be cut short or wrap where they are used.
void CheckLimits(const config::AgentOptions& opts) {
  if (opts.max_conn < 1 || opts.max_conn > tcp::kMaxConnLimit) {
    log::Fatalf("max-conn must be between 1 and {}, not {}", tcp::kMaxConnLimit, opts.max_conn);
  }
  if (opts.stream_length_limit < 0 || opts.stream_length_limit > UINT32_MAX) {
    log::Fatalf("stream-length-limit must be between 0 and {}, not {}", UINT32_MAX,
                opts.stream_length_limit);
  }
  // The seen-tags sketch cannot be built any larger.
  if (opts.enable_query_tags &&
      (opts.max_tag_slots < 0 ||
       static_cast<uint64_t>(opts.max_tag_slots) > metrics::sketch::MaxCapacity())) {
    log::Fatalf("max-tag-slots must be between 0 and {}, not {}", metrics::sketch::MaxCapacity(),
                opts.max_tag_slots);
  }
}

// Any type other than file, syslog or stderr is fatal. Only file and syslog produce a status to
// check, and the level is applied after the destination is in place.
void UseLogDestination(const LogSettings& l) {
  base::Status st;
  if (l.type == "file") {
    st = log::UseLogfile(l.file_path, l.file);
  } else if (l.type == "syslog") {
    st = log::UseSyslog(l.syslog_tag);
  } else if (l.type == "stderr") {
    log::UseStderr();
  } else {
    log::Fatalf("illegal value for --log-type:{}", l.type);
  }
  if (!st.ok()) log::Fatalf("{}", st.message());
  log::SetLevel(l.level);
}

// Adapts capture::SniffableDeviceIPs to the lister that PlanBindings takes by turning each address
// into its text form.
std::vector<std::string> DeviceIpTexts(const std::string& name_regex, bool support_ipv6) {
  std::vector<std::string> out;
  for (const auto& ip : capture::SniffableDeviceIPs(name_regex, support_ipv6)) {
    out.push_back(ip.String());
  }
  return out;
}

// Fatal when the binding option is empty, when the plan did not parse, or when the namespace for
// the parsed binding cannot be set up. Namespaces are enabled before that setup.
BindingPlan SetUpBindings(const config::AgentOptions& opts) {
  if (opts.binding.empty()) log::Fatalf("binding flag required.");
  BindingPlan plan = PlanBindings(opts, DeviceIpTexts);
  if (!plan.parsed) log::Fatalf("invalid binding {}", plan.configured);
  host::EnableNamespaces();
  if (!host::SetupNetNamespace(plan.parsed)) {
    log::Fatalf("invalid binding namespace {}", plan.configured);
  }
  return plan;
}

void LogTagMetrics(const TagMetrics& t) {
  if (t.disable_db) log::Printf("Disabling 'db' query tag metrics");
  if (t.disable_user) log::Printf("Disabling 'user' query tag metrics");
  if (t.disable_caller) log::Printf("Disabling 'origin' query tag metrics");
}

}  // namespace

// help-secret and license are handled before the host-id check, so they work without a host-id.
// The log level is set first so that the check's fatal message is logged at the configured level.
void ParseOptions(config::Config& cfg, config::AgentOptions& opts) {
  if (auto st = cfg.Parse(); !st.ok()) log::Fatalf("{}", st.message());
  if (opts.help_secret) PrintAndExit(cfg.UsageText(true));
  if (opts.license) PrintAndExit(config::kLicenseText);
  log::SetLevel(static_cast<int>(opts.log_level));
  if (opts.host_id == 0) log::Fatalf("host-id flag required.");
}

ConfiguredAgent ConfigInit(config::Config& cfg, config::AgentOptions& opts) {
  config::RegisterAgentOptions(cfg, opts);
  config::RegisterMetricsOptions(cfg, opts);
  ParseOptions(cfg, opts);

  ConfiguredAgent out;
  // Until the log destination is chosen below, messages go to standard error.
  CheckCapturePrivileges(opts);
  // Checked before the proxy so that a missing token reports status 3 even when the proxy is also
  // bad.
  if (opts.api_token.empty()) log::FatalExit(3, "api-token flag required.");
  const net::TransportOptions transport = TransportOptionsOf(opts);
  // Runs before the API client is built and before the optional fetch.
  if (auto st = net::NetSetup(transport.proxy_uri, transport.embedded_roots, transport.skip_verify);
      !st.ok()) {
    log::FatalExit(4, "bad proxy: {}", st.message());
  }
  out.api_client = std::make_shared<delivery::ApiClient>(opts.api_uri, opts.api_token);
  if (opts.fetch_config) {
    auto fetched = out.api_client->GetConfig(opts.host_id, cfg.name);
    if (!fetched.ok()) log::FatalExit(7, "failed to get config from the API: {}", fetched.error());
    // Whether sampling may be switched on later is this host's own choice.
    bool dyn_sample_text = opts.dyn_sample_text;
    // API values are layered in under the source "api". dyn_sample_text is saved before and
    // restored after, so a fetched value never replaces it.
    cfg.SetMultipleWithSource("api", *fetched);
    opts.dyn_sample_text = dyn_sample_text;
  }
  // After the fetch, so that values from the API are held to the same limits.
  CheckLimits(opts);
  // Set after CheckLimits, so a dry_run value from the API also takes effect.
  out.api_client->SetReadOnly(opts.dry_run);

  UseLogDestination(LogSettingsOf(cfg.name, opts));
  out.api_client->SetLogging(true);

  BindingPlan bindings = SetUpBindings(opts);
  // MapOptions gets the binding plan built above.
  auto mapped = MapOptions(cfg.name, opts, bindings);
  if (!mapped.ok()) log::Fatalf("{}", mapped.error());
  out.settings = std::move(*mapped);
  const AgentSettings& s = out.settings;
  base::SetAgentRunOptions(s.robust);
  // The configuration report shows the list that is captured.
  (void)cfg.Set("binding", s.capture.binding);
  LogTagMetrics(s.tag_metrics);
  ApplyProcessWide(s.process_wide);
  // A failure here only warns and start-up continues. On success the processor count is logged at
  // debug level.
  if (auto cpus = LimitProcessors(s.num_procs); !cpus.ok()) {
    log::Warnf("num-procs {}: {}", s.num_procs, cpus.error());
  } else {
    log::Debugf("tasks run on at most {} processors at once", *cpus);
  }
  return out;
}

}  // namespace nb::shell
