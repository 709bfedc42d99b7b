#include "shell/config_init.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/go_quote.h"
#include "capture/devices.h"
#include "delivery/agent_link.h"
#include "delivery/api_client.h"
#include "digest/digest_length.h"
#include "host/bindings.h"
#include "host/host_facts.h"
#include "host/netns.h"
#include "host/supervisor.h"
#include "log/log.h"
#include "metrics/query_filter.h"
#include "metrics/sketch.h"
#include "net/transport.h"
#include "shell/process_threads.h"
#include "tcp/sniffer.h"

namespace nb::shell {
namespace {

void PrintAndExit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::exit(0);
}

// Reads every source, then the checks that follow the parse directly.
void ParseAndCheck(config::Config& cfg, config::AgentOptions& opts) {
  if (auto st = cfg.Parse(); !st.ok()) log::Fatalf("{}", st.message());
  if (opts.help_secret) PrintAndExit(cfg.UsageText(true));
  if (opts.license) PrintAndExit(config::kLicenseText);
  log::SetLevel(static_cast<int>(opts.log_level));
  if (opts.host_id == 0) log::Fatalf("host-id flag required.");
}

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

void UseLogDestination(const config::Config& cfg, const config::AgentOptions& opts) {
  base::Status st;
  if (opts.log_type == "file") {
    std::string path =
        (std::filesystem::path(opts.log_dir) / fmt::format("{}_{}.log", cfg.name, opts.host_id))
            .lexically_normal()
            .string();
    log::LogFileWriter::Options o;
    o.MaxSize = opts.log_max_size * 1000000;
    o.MaxBackups = static_cast<int>(opts.log_max_backups);
    o.CaptureStderr = true;
    o.CaptureStdout = true;
    st = log::UseLogfile(path, o);
  } else if (opts.log_type == "syslog") {
    st = log::UseSyslog(fmt::format("{}_{}", cfg.name, opts.host_id));
  } else if (opts.log_type == "stderr") {
    log::UseStderr();
  } else {
    log::Fatalf("illegal value for --log-type:{}", opts.log_type);
  }
  if (!st.ok()) log::Fatalf("{}", st.message());
  log::SetLevel(static_cast<int>(opts.log_level));
}

std::vector<std::string> DeviceIpTexts(const std::string& name_regex, bool support_ipv6) {
  std::vector<std::string> out;
  for (const auto& ip : capture::SniffableDeviceIPs(name_regex, support_ipv6)) {
    out.push_back(ip.String());
  }
  return out;
}

void SetUpBindings(config::Config& cfg, config::AgentOptions& opts, DerivedSettings& out) {
  if (opts.binding.empty()) log::Fatalf("binding flag required.");
  if (!opts.binding_add_interfaces.empty()) {
    auto extra = ParseIfaceBinding(opts.binding_add_interfaces, !opts.support_ipv6.Is("false"),
                                   DeviceIpTexts);
    for (const auto& e : extra) {
      if (!opts.binding.empty()) opts.binding += ',';
      opts.binding += e;
    }
  }
  auto parsed = host::ParseBindings(opts.binding, true);
  if (!parsed) log::Fatalf("invalid binding {}", opts.binding);
  host::EnableNamespaces();
  if (!host::SetupNetNamespace(parsed)) log::Fatalf("invalid binding namespace {}", opts.binding);
  out.configured_binding = opts.binding;
  std::string resolved;
  for (const auto& b : parsed->bind) {
    if (!resolved.empty()) resolved += ',';
    resolved += b;
  }
  (void)cfg.Set("binding", resolved);
  if (opts.support_ipv6.Is("true")) {
    out.support_ipv6 = true;
  } else if (opts.support_ipv6.Is("false")) {
    out.support_ipv6 = false;
  } else {
    out.support_ipv6 = parsed->RequiresIPv6();
  }
}

// The sampling filters' options; the chain is built once here so that a bad
// pattern stops start-up (SampleStats builds its own from the same options).
metrics::FilterOptions FilterOptionsOf(const config::AgentOptions& opts,
                                       const std::vector<uint64_t>& debug_ids) {
  metrics::FilterOptions f;
  f.sample_min_family_time = opts.sample_min_family_time;
  f.sample_interval = opts.sample_interval;
  f.max_sample_slots = opts.max_sample_slots;
  f.sample_rate_limit = opts.sample_rate_limit;
  f.query_audit_pattern = opts.query_audit_pattern;
  f.enable_audit_first_filter = opts.enable_audit_first_filter;
  for (uint64_t id : debug_ids) f.debug_queries[id] = true;
  f.query_whitelist_pattern = opts.query_whitelist_pattern;
  f.query_blacklist_pattern = opts.query_blacklist_pattern;
  if (auto chain = metrics::NewSampleStatsChain(f); !chain.ok()) log::Fatalf("{}", chain.error());
  return f;
}

}  // namespace

DerivedSettings ConfigInit(config::Config& cfg, config::AgentOptions& opts) {
  config::RegisterAgentOptions(cfg, opts);
  config::RegisterMetricsOptions(cfg, opts);
  ParseAndCheck(cfg, opts);

  DerivedSettings out;
  // Until the log destination is chosen below, messages go to standard error.
  CheckCapturePrivileges(opts);
  if (opts.api_token.empty()) log::FatalExit(3, "api-token flag required.");
  if (auto st = net::NetSetup(opts.proxy_uri, opts.override_os_certs, opts.skip_certs); !st.ok()) {
    log::FatalExit(4, "bad proxy: {}", st.message());
  }
  out.api_client = std::make_shared<delivery::ApiClient>(opts.api_uri, opts.api_token);
  if (opts.fetch_config) {
    auto fetched = out.api_client->GetConfig(opts.host_id, cfg.name);
    if (!fetched.ok()) log::FatalExit(7, "failed to get config from the API: {}", fetched.error());
    // Whether sampling may be switched on later is this host's own choice.
    bool dyn_sample_text = opts.dyn_sample_text;
    cfg.SetMultipleWithSource("api", *fetched);
    opts.dyn_sample_text = dyn_sample_text;
  }
  // After the fetch, so that values from the API are held to the same limits.
  CheckLimits(opts);
  auto aggr = delivery::ReplacePathPartSlice(opts.aggr_uri.Items(), "{RUNDIR}", opts.run_dir);
  opts.aggr_uri = config::StringSlice(std::move(aggr));
  ClampSampleLengths(opts.max_sample_length, opts.max_important_sample_length);
  if (opts.dyn_sample_text) opts.disable_sampling = false;
  out.api_client->SetReadOnly(opts.dry_run);
  out.robust = base::RunOptions{
      .RateLimit = opts.robust_rate,
      .Timeout = opts.robust_timeout,
      .RetryDelay = std::chrono::nanoseconds(0),
      .PrintStack = true,
      .Logger = [](std::string_view line) { log::Warnf("{}", line); },
  };
  base::SetAgentRunOptions(out.robust);

  UseLogDestination(cfg, opts);
  out.api_client->SetLogging(true);

  SetUpBindings(cfg, opts, out);
  auto mode = ParseCaptureMode(opts.capture_mode);
  if (!mode.ok()) log::Fatalf("{}", mode.error());
  out.capture_mode = *mode;
  out.subsample_scale = SubsampleScale(opts.subsample_scaling, opts.capture_subsampling);
  out.stream_length_limit = static_cast<uint32_t>(opts.stream_length_limit);
  out.max_digest_length = EffectiveMaxDigestLength(opts.max_digest_length);
  digest::SetMaxDigestLength(out.max_digest_length);
  // digest-stopwords is accepted and reported but shapes no digest; the tag
  // lists act on the tag metrics below and on the tags ProcessTags uploads.

  TagMetrics tags = ChooseTagMetrics(opts.tag_allowlist, opts.tag_denylist);
  if (tags.disable_db) {
    log::Printf("Disabling 'db' query tag metrics");
    opts.disable_db_metrics = true;
  }
  if (tags.disable_user) {
    log::Printf("Disabling 'user' query tag metrics");
    opts.disable_user_metrics = true;
  }
  if (tags.disable_caller) {
    log::Printf("Disabling 'origin' query tag metrics");
    opts.disable_caller_metrics = true;
  }
  out.debug_query_ids = ParseDebugQueries(opts.debug_queries);
  out.filters = FilterOptionsOf(opts, out.debug_query_ids);
  if (auto cpus = LimitProcessors(opts.num_procs); !cpus.ok()) {
    log::Warnf("num-procs {}: {}", opts.num_procs, cpus.error());
  } else {
    log::Debugf("tasks run on at most {} processors at once", *cpus);
  }
  return out;
}

}  // namespace nb::shell
