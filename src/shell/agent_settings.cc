/*
 * Maps the final agent option values into the plain settings structs that the agent's tasks take,
 * plus the process-wide decode settings. PlanBindings runs first, and MapOptions reads both the
 * configured and the parsed binding list from its result. LogSettingsOf and TransportOptionsOf are
 * also called alone, before the rest is mapped. MapOptions returns an error only for an unknown
 * capture mode or a filter chain that does not build; the other fields are copied or converted
 * from the options. ApplyProcessWide is the only function here that changes process state.
 */
#include "shell/agent_settings.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/go_list.h"
#include "delivery/agent_link.h"
#include "log/log.h"
#include "shell/entry.h"

namespace nb::shell {
namespace {

// The comma goes in only once the output is non-empty, so leading empty items vanish: {"", "a"}
// gives "a", while {"a", "b"} gives "a,b"; an empty vector gives "".
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// A refused collapsible-prefix list is logged and replaced by none.
ProcessWideSettings ProcessWideOf(const config::AgentOptions& opts, int64_t max_important) {
  ProcessWideSettings p;
  digest::DecodeSettings& d = p.decode;
  // The sort and strip options are integers cast straight to the level enums, so their values must
  // match the enumerators.
  d.levels = digest::Levels{static_cast<digest::SortLevel>(opts.digest_sort.Int()),
                            static_cast<digest::StripLevel>(opts.digest_strip.Int())};
  // The list is copied into a local so that the warning below can print exactly the list that was
  // refused.
  const std::vector<std::string> prefixes = opts.digest_pfx_collapse.Items();
  if (!d.SetCollapsiblePrefixes(prefixes)) {
    log::Warnf("invalid collapsible prefix in {}", base::FormatList(prefixes));
    // A refused list is not an error of the mapping: the prefixes are emptied and mapping goes on.
    d.collapsible_prefixes.clear();
  }
  d.tag_mode = digest::ParseTagMode(opts.digest_tags.String());
  d.tag_name_value = opts.tag_delimiters.NameValue();
  d.tag_between = opts.tag_delimiters.BetweenTags();
  d.SetMaxDigestLength(opts.max_digest_length);
  // This is the value after ClampSampleLengths in MapOptions, so the decoders and the sample stats
  // get the same limit.
  d.max_important_sample_length = max_important;
  p.slow_query_time = opts.slow_query_time;
  return p;
}

}  // namespace

// The file name and the syslog tag both use <agent>_<host id>. lexically_normal folds doubled
// slashes and dot segments without touching the disk: log-dir "/tmp/logs/" with agent a and host 7
// gives "/tmp/logs/a_7.log".
LogSettings LogSettingsOf(const std::string& agent, const config::AgentOptions& opts) {
  LogSettings l;
  l.type = opts.log_type;
  l.file_path =
      (std::filesystem::path(opts.log_dir) / fmt::format("{}_{}.log", agent, opts.host_id))
          .lexically_normal()
          .string();
  // log-max-size is multiplied by 1000000, so a value of 2 gives a MaxSize of 2000000.
  l.file.MaxSize = opts.log_max_size * 1000000;
  l.file.MaxBackups = static_cast<int>(opts.log_max_backups);
  // Both stream captures are set whatever log type was chosen, including syslog and stderr.
  l.file.CaptureStderr = true;
  l.file.CaptureStdout = true;
  l.syslog_tag = fmt::format("{}_{}", agent, opts.host_id);
  l.level = static_cast<int>(opts.log_level);
  return l;
}

BindingPlan PlanBindings(const config::AgentOptions& opts, const DeviceIpLister& device_ips) {
  BindingPlan plan;
  plan.configured = opts.binding;
  if (!opts.binding_add_interfaces.empty()) {
    for (const auto& e : ParseIfaceBinding(opts.binding_add_interfaces,
                                           !opts.support_ipv6.Is("false"), device_ips)) {
      if (!plan.configured.empty()) plan.configured += ',';
      plan.configured += e;
    }
  }
  plan.parsed = host::ParseBindings(plan.configured, true);
  return plan;
}

// The aggregate is initialised by position, so the order must follow TransportOptions: proxy, then
// override-os-certs (embedded roots), then skip-certs (skip verify).
net::TransportOptions TransportOptionsOf(const config::AgentOptions& opts) {
  return net::TransportOptions{opts.proxy_uri, opts.override_os_certs, opts.skip_certs};
}

// If the capture mode or the filter chain fails, only the status is returned and the partly filled
// struct is dropped.
base::Result<AgentSettings> MapOptions(const std::string& agent_name,
                                       const config::AgentOptions& opts,
                                       const BindingPlan& bindings) {
  AgentSettings s;
  s.host = opts.host_id;
  s.dry_run = opts.dry_run;

  s.api_uri = opts.api_uri;
  s.api_token = opts.api_token;
  s.transport = TransportOptionsOf(opts);
  s.fetch_config = opts.fetch_config;
  s.log = LogSettingsOf(agent_name, opts);
  s.num_procs = opts.num_procs;
  s.lock_dir = opts.lock_dir;
  // Every robust run gets no retry delay and prints its stack, and its log lines go out as
  // warnings.
  s.robust = base::RunOptions{
      .RateLimit = opts.robust_rate,
      .Timeout = opts.robust_timeout,
      .RetryDelay = std::chrono::nanoseconds(0),
      .PrintStack = true,
      .Logger = [](std::string_view line) { log::Warnf("{}", line); },
  };
  // These are copied so that ClampSampleLengths can adjust both values together. With 4096 and
  // 1000, both end up as 4096.
  int64_t max_sample = opts.max_sample_length;
  int64_t max_important = opts.max_important_sample_length;
  ClampSampleLengths(max_sample, max_important);
  s.process_wide = ProcessWideOf(opts, max_important);
  s.profiling = opts.profiling;
  s.query_log = opts.query_log;
  // A zero or negative size falls back to 4096, the same as the field default.
  s.query_log_buffer_size =
      opts.query_log_buffer_size < 1 ? 4096 : static_cast<size_t>(opts.query_log_buffer_size);

  // The mode is parsed before any capture field is set, so an unknown mode ends the mapping with
  // the parser's status.
  auto mode = ParseCaptureMode(opts.capture_mode);
  if (!mode.ok()) return mode.status();
  CaptureSourceSettings& c = s.capture;
  c.dump_file = opts.dump_file;
  c.pcap_helper = opts.pcap_helper;
  c.device = opts.capture_device;
  c.configured_binding = bindings.configured;
  // With a parse, the captured list is rebuilt from the parsed binds and cleaned; an HTTP-status
  // port such as 28017 is dropped. Without a parse, the raw binding option is used, without the
  // binding-add-interfaces entries.
  c.binding = bindings.parsed ? CleanBindings(Join(bindings.parsed->bind)) : opts.binding;
  c.support_ipv6_auto = opts.support_ipv6.Is("auto");
  // IPv6 is captured when the option is "true", or when it is "auto" and the parsed bindings
  // require IPv6. With no parse, "auto" means off.
  c.capture.supportIPv6 = opts.support_ipv6.Is("true") || (c.support_ipv6_auto && bindings.parsed &&
                                                           bindings.parsed->RequiresIPv6());
  c.capture.vlanLevel = static_cast<int>(opts.vlan_level);
  c.capture.vlanId = static_cast<int>(opts.vlan_id);
  c.capture.subsampling = static_cast<int>(opts.capture_subsampling);
  c.buflen = opts.capture_buflen;
  c.snaplen = opts.capture_snaplen;
  c.timeout = static_cast<int>(opts.capture_timeout);
  c.mode = *mode;
  c.stream_length_limit = static_cast<uint32_t>(opts.stream_length_limit);
  c.max_conn = static_cast<uint32_t>(opts.max_conn);

  // dyn-sample-text overrides disable-sampling. Sampling is off only when disable-sampling is true
  // and dyn-sample-text is false.
  s.disable_sampling = opts.disable_sampling && !opts.dyn_sample_text;
  s.block_fanout = opts.block_fanout;
  s.enable_query_tags = opts.enable_query_tags;
  s.tag_metrics = ChooseTagMetrics(opts.tag_allowlist, opts.tag_denylist);
  s.max_query_slots = static_cast<uint64_t>(opts.max_query_slots);
  // In the tests, capture-subsampling 3 gives a scale of 8, and a scale of 1 once
  // subsample-scaling is false.
  s.subsample_scale = SubsampleScale(opts.subsample_scaling, opts.capture_subsampling);
  s.debug_query_ids = ParseDebugQueries(opts.debug_queries);
  const std::string agent_prefix = std::string("agents.") + config::kAgentMetricName;

  metrics::MetricsOptions& m = s.sample_metrics;
  m.host = opts.host_id;
  m.dry_run = opts.dry_run;
  // Each per-tag metric is off when its own option turns it off or when the allow and deny lists
  // turn it off.
  m.disable_db_metrics = opts.disable_db_metrics || s.tag_metrics.disable_db;
  m.disable_user_metrics = opts.disable_user_metrics || s.tag_metrics.disable_user;
  m.disable_caller_metrics = opts.disable_caller_metrics || s.tag_metrics.disable_caller;
  m.digest_metrics = opts.digest_metrics;
  m.disable_tagging = opts.disable_tagging;
  m.max_avg_digest_rate = opts.max_avg_digest_rate;
  m.max_sample_slots = static_cast<uint64_t>(opts.max_sample_slots);
  m.specimens.scale = s.subsample_scale;
  m.specimens.db_type = config::kDatabaseKind;
  m.agent_prefix = agent_prefix;

  metrics::StatsOptions& st = s.sample_stats;
  st.host = opts.host_id;
  st.dry_run = opts.dry_run;
  st.max_sample_length = static_cast<size_t>(max_sample);
  st.max_important_sample_length = static_cast<size_t>(max_important);
  metrics::FilterOptions& f = st.filters;
  f.sample_min_family_time = opts.sample_min_family_time;
  f.sample_interval = opts.sample_interval;
  f.max_sample_slots = opts.max_sample_slots;
  f.sample_rate_limit = opts.sample_rate_limit;
  f.query_audit_pattern = opts.query_audit_pattern;
  f.enable_audit_first_filter = opts.enable_audit_first_filter;
  for (uint64_t id : s.debug_query_ids) f.debug_queries[id] = true;
  f.query_whitelist_pattern = opts.query_whitelist_pattern;
  f.query_blacklist_pattern = opts.query_blacklist_pattern;
  // Built once here so that a bad pattern stops start-up; SampleStats builds
  // its own chain from the same options.
  if (auto chain = metrics::NewSampleStatsChain(f); !chain.ok()) return chain.status();

  // max-query-slots becomes the queue's LRU capacity here and is also kept in max_query_slots. The
  // queue size passes through unchanged, and 0 stays 0.
  s.digest_queue = DigestQueueSettings{static_cast<size_t>(opts.digest_queue_size),
                                       static_cast<uint32_t>(opts.max_query_slots),
                                       static_cast<int>(opts.query_obfuscation)};
  s.dropped_samples_capacity = static_cast<size_t>(opts.digest_queue_size);

  metrics::TagOptions& t = s.tags;
  t.agent_name = agent_name;
  t.allowlist = opts.tag_allowlist.Items();
  t.denylist = opts.tag_denylist.Items();
  t.max_tag_slots = static_cast<uint64_t>(opts.max_tag_slots);
  t.host = opts.host_id;
  t.dry_run = opts.dry_run;

  // {RUNDIR} in each aggregator URI is replaced by run-dir: "{RUNDIR}/agg.sock" with run-dir
  // "/run/x" becomes "/run/x/agg.sock". Items without the marker pass through unchanged, in the
  // same order.
  s.aggregator.uris =
      delivery::ReplacePathPartSlice(opts.aggr_uri.Items(), "{RUNDIR}", opts.run_dir);
  s.aggregator.binary = opts.aggr_bin_proto;
  s.aggregator.agent_name = agent_name;

  s.metrics_link =
      delivery::MetricsLinkOptions{opts.run_dir, opts.metrics_agent_name, opts.host_id};
  return s;
}

// The decode settings are installed first. The exchange then puts in the slow-query threshold, and
// the previous threshold it returns is discarded.
void ApplyProcessWide(const ProcessWideSettings& s) {
  digest::InstallDecodeSettings(s.decode);
  (void)digest::ExchangeSlowQueryThreshold(s.slow_query_time);
}

}  // namespace nb::shell
