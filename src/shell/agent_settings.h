// Every setting the agent's tasks and process-wide components take, mapped
// from the final option values in one place. MapOptions is pure (apart from
// the warnings of the parsers it calls): it reads the options and returns
// plain structs, so that a test can walk the option table and see where each
// option lands. ConfigInit fills the options, runs the checks that may end
// the process, and hands the result of MapOptions to the driver;
// ApplyProcessWide installs the process-wide settings (the decode settings and
// the first slow-query threshold, digest/process_settings.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/robust.h"
#include "config/agent_options.h"
#include "delivery/aggregator_sender.h"
#include "delivery/connect_metrics.h"
#include "digest/process_settings.h"
#include "host/bindings.h"
#include "log/logfile.h"
#include "metrics/query_tags.h"
#include "metrics/sample_metrics.h"
#include "metrics/sample_stats.h"
#include "net/transport.h"
#include "shell/derived_settings.h"
#include "tcp/sources.h"

namespace nb::shell {

// The binding option as configured (binding-add-interfaces appended) and its
// parse; the parse is missing when the list is malformed.
struct BindingPlan {
  std::string configured;
  std::optional<host::Bindings> parsed;
};
BindingPlan PlanBindings(const config::AgentOptions& opts, const DeviceIpLister& device_ips);

// The process-wide settings, read by every decoder and digester.
struct ProcessWideSettings {
  digest::DecodeSettings decode;
  // Until the metrics agent reports the database's own threshold.
  std::chrono::nanoseconds slow_query_time = std::chrono::seconds(1);
};

struct LogSettings {
  std::string type = "file";  // file, syslog or stderr (checked by ConfigInit)
  std::string file_path;      // <log-dir>/<agent>_<host>.log
  log::LogFileWriter::Options file;
  std::string syslog_tag;  // <agent>_<host>
  int level = 4;
};

struct CaptureSourceSettings {
  std::string dump_file;    // a capture file instead of live devices
  std::string pcap_helper;  // cleared when the process may capture itself
  std::string device;       // capture-device; empty for every matching device
  // The binding list as configured (start line, network watchdog) and as
  // captured (namespaces resolved, HTTP-status ports removed).
  std::string configured_binding;
  std::string binding;
  bool support_ipv6_auto = true;
  int64_t buflen = 8388608;
  int64_t snaplen = 65552;
  int timeout = 0;
  tcp::CaptureSettings capture;
  CaptureMode mode = kCaptureSync;
  uint32_t stream_length_limit = 400;
  uint32_t max_conn = 4000;
};

struct DigestQueueSettings {
  size_t size = 500;
  uint32_t lru_capacity = 20000;
  int obfuscation = 0;
};

struct AgentSettings {
  uint64_t host = 0;
  bool dry_run = false;

  // Start-up.
  std::string api_uri;
  std::string api_token;
  net::TransportOptions transport;
  bool fetch_config = true;  // fetch the configuration and report it
  LogSettings log;
  int64_t num_procs = 1;
  std::string lock_dir;
  base::RunOptions robust;
  ProcessWideSettings process_wide;
  std::string profiling;
  std::string query_log;
  size_t query_log_buffer_size = 4096;

  CaptureSourceSettings capture;

  // Tasks.
  bool disable_sampling = false;
  bool block_fanout = false;
  bool enable_query_tags = true;
  // The per-tag metrics the allow and deny lists leave off (logged at start).
  TagMetrics tag_metrics;
  uint64_t max_query_slots = 20000;  // also in the start line
  uint64_t subsample_scale = 1;
  std::vector<uint64_t> debug_query_ids;
  metrics::MetricsOptions sample_metrics;
  metrics::StatsOptions sample_stats;
  DigestQueueSettings digest_queue;
  size_t dropped_samples_capacity = 500;
  metrics::TagOptions tags;
  delivery::SenderSettings aggregator;
  delivery::MetricsLinkOptions metrics_link;
};

// `opts` as ConfigInit leaves them (sources read, API values applied).
// Fails on a capture mode it does not know or a filter pattern that does not
// compile, with the text start-up stops with.
base::Result<AgentSettings> MapOptions(const std::string& agent_name,
                                       const config::AgentOptions& opts,
                                       const BindingPlan& bindings);

// Installs the process-wide settings; start-up calls it before any thread
// that decodes starts (see digest::InstallDecodeSettings).
void ApplyProcessWide(const ProcessWideSettings& s);

// The log destination and level (chosen before the bindings are checked, so
// that their errors go to it).
LogSettings LogSettingsOf(const std::string& agent_name, const config::AgentOptions& opts);

// The transport the options ask for (used before the rest is mapped: the
// configuration fetch goes through it).
net::TransportOptions TransportOptionsOf(const config::AgentOptions& opts);

}  // namespace nb::shell
