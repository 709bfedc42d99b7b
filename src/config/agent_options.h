// The agent's whole vocabulary of options: one variable per option, bound to
// the configuration framework by the registration functions below. Other
// subsystems get their settings from these fields (copied into their own
// settings structs at start-up); nothing writes them after start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "config/list_values.h"

namespace nb::config {

// The agent's identity.
inline constexpr const char* kAgentName = "nb-docdb-query";
inline constexpr const char* kAgentVersion = "1.8.429";
inline constexpr const char* kAgentMetricName = "nb_docdb_query";
inline constexpr const char* kDatabaseKind = "docdb";
inline constexpr const char* kMetricsAgentName = "nb-docdb-metrics";
inline constexpr const char* kConfigFiles =
    "/etc/nimbara/nb-docdb-query.conf,/etc/nimbara/global.conf";
inline constexpr const char* kEnvPrefix = "NB";
inline constexpr const char* kDefaultApiUri = "https://api.nimbara.com/api";

struct AgentOptions {
  using Duration = std::chrono::nanoseconds;

  // Entry-point options.
  Duration rtime_warn = std::chrono::hours(1);
  Duration slow_query_time = std::chrono::seconds(1);
  StringChoose digest_sort = StringChoose::WithMap(
      {{"none", 0}, {"polite", 1}, {"aggressive", 2}, {"everything", 3}}, "aggressive");
  StringChoose digest_strip =
      StringChoose::WithMap({{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "aggressive");
  StringChoose digest_tags = StringChoose::Make("both", {"no", "name", "value"});

  // Agent option table.
  std::string metrics_agent_name = kMetricsAgentName;
  uint64_t tag_with_conn_id_level = 0;
  double robust_rate = 1;
  Duration robust_timeout = std::chrono::seconds(5);
  StringSlice aggr_uri{{"{RUNDIR}/nimbara/nb-aggregator/ipc.gob", "127.0.0.1:8034"}};
  std::string proxy_uri;
  std::string api_uri = kDefaultApiUri;
  bool override_os_certs = false;
  bool skip_certs = false;
  bool aggr_bin_proto = true;
  int64_t sample_batch_size = 0;
  std::string api_token;
  int64_t query_obfuscation = 0;
  std::string dump_file;
  std::string pcap_helper;
  std::string capture_device;
  std::string capture_mode = "sync";
  int64_t capture_buflen = 8388608;
  int64_t capture_snaplen = 65552;
  int64_t capture_timeout = 0;
  StringChoose support_ipv6 = StringChoose::Make("auto", {"false", "true"});
  int64_t vlan_level = 0;
  int64_t vlan_id = 0;
  std::string binding_add_interfaces;
  int64_t max_conn = 8000;
  std::string binding;
  uint64_t capture_subsampling = 0;
  bool subsample_scaling = true;
  std::string log_dir = "/var/log/nimbara/";
  std::string log_type = "file";
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  int64_t query_log_buffer_size = 4096;
  std::string lock_dir = "/var/lock/nimbara";
  std::string pid_dir = "/var/run";
  int64_t stream_length_limit = 400;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_comment_pattern;
  int64_t max_digest_length = 2048;
  std::string mysql_metrics_uri;
  std::string run_dir = "/var/run/nimbara";
  int64_t max_query_slots = 20000;
  StringSlice digest_pfx_collapse{{"temp_", "tmp_"}};
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  std::string query_audit_pattern;
  bool enable_audit_first_filter = false;
  int64_t num_procs = 1;
  int64_t digest_queue_size = 500;
  bool block_fanout = false;
  std::string debug_queries;
  bool autolimit_digest_rate = true;

  // Options of the per-digest metrics.
  bool license = false;
  bool help_secret = false;
  int64_t log_level = 4;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  StringSlice digest_stopwords;
  int64_t max_sample_slots = 7500;
  Delimiters tag_delimiters{"= "};
  int64_t max_tag_slots = 1000000;
  StringSlice tag_denylist{{"uuid"}};  // also "tag-blacklist"
  StringSlice tag_allowlist;
  bool enable_query_tags = true;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool enable_cardinality_metrics = false;
  int64_t max_cardinality_slots = 0;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string query_log;
};

// The entry point's part of start-up: identity, the defaults this agent
// changes, the framework's own options and the entry-point options.
void RegisterEntryOptions(Config& cfg, AgentOptions& opts);
// The agent option table.
void RegisterAgentOptions(Config& cfg, AgentOptions& opts);
// The per-digest metrics options (registered last, right before the parse).
void RegisterMetricsOptions(Config& cfg, AgentOptions& opts);

// The fixed text printed by "license".
extern const char* const kLicenseText;

}  // namespace nb::config
