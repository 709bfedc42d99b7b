/*
 * Registers the agent's options on a Config, binding each option name to a field of AgentOptions
 * together with its help text. RegisterEntryOptions sets the program's identity and two defaults,
 * calls cfg.Init, and adds the response-time and digesting options. RegisterAgentOptions adds the
 * upload, capture, connection, logging and query-filtering options. RegisterMetricsOptions adds
 * the metrics, tagging and sampling options. Each function passes the names to hide to cfg.Hide in
 * a single call, and one option is marked sensitive. The file also holds the license text as a
 * constant.
 */
#include "config/agent_options.h"

#include <fmt/format.h>

#include "log/log.h"

namespace nb::config {

// The identity fields are set before cfg.Init, which is called only in this function of the three.
void RegisterEntryOptions(Config& cfg, AgentOptions& opts) {
  cfg.name = kAgentName;
  cfg.version = kAgentVersion;
  cfg.synopsis = "the Nimbara query agent for DocumentDB";
  cfg.config_file = kConfigFiles;
  cfg.env_prefix = kEnvPrefix;
  // The parameter-store prefix is emptied, whatever value the Config held before.
  cfg.parameter_store_prefix.clear();

  // This agent tracks fewer connections and collapses no identifier
  // prefixes unless told to.
  opts.max_conn = 4000;
  // A default-constructed StringSlice is an empty list, replacing the field's previous default.
  opts.digest_pfx_collapse = StringSlice();

  // Init runs after the identity fields are set and before any option is added here.
  cfg.Init();
  // Hide receives these two names before they are added below, so it does not require an option to
  // be registered first.
  cfg.Hide({"digest-sort", "digest-strip"});
  cfg.Add(&opts.rtime_warn, "rtime-warn",
          "If response time is higher than rtime-warn, log extra debug");
  cfg.Add(&opts.slow_query_time, "slow-query-time",
          "If response time is higher than slow-query-time, flag query as Slow. Note that this "
          "value will be updated to the slowOpThresholdMs once a connection is established");
  // The help text names the polite and aggressive modes; this option is one of the two hidden
  // above.
  cfg.Add(&opts.digest_sort, "digest-sort",
          "What to sort; polite sorts highly variable fields of insert/update, and aggresive all "
          "field of find/insert/update");
  cfg.Add(&opts.digest_strip, "digest-strip",
          "What to digest down to '?'; polite strips 2nd level of highly variable fields of "
          "insert/update, and aggressive all levels");
  cfg.Add(&opts.digest_tags, "digest-tags", "Whether to digest tag components");
}

// The hidden names are passed in one call, which includes the options whose help text says
// DEPRECATED.
void RegisterAgentOptions(Config& cfg, AgentOptions& opts) {
  cfg.Hide({"metrics-agent-name", "tag-with-conn-id-level", "robust-rate", "robust-timeout",
            "override-os-certs", "skip-certs", "sample-batch-size", "dump-file", "capture-mode",
            "binding-add-interfaces", "capture-subsampling", "subsample-scaling", "profiling",
            "fetch-config", "query-log-buffer-size", "pid-dir", "query-comment-pattern",
            "mysql-metrics-uri", "query-audit-pattern", "enable-audit-first-filter",
            "block-fanout", "autolimit-digest-rate", "samples-per-interval",
            "sample-distribution-factor"});
  cfg.Add(&opts.metrics_agent_name, "metrics-agent-name",
          "Metrics agent name, used for IPC (->querysamples, <-conndata)");
  cfg.Add(&opts.tag_with_conn_id_level, "tag-with-conn-id-level",
          "Tag each query with its connection id");
  cfg.Add(&opts.robust_rate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&opts.robust_timeout, "robust-timeout",
          "Maximum permitted time for exceeding --robust-rate");
  // The three URI options (aggregator, proxy and API) are registered next to each other and none
  // is hidden.
  cfg.Add(&opts.aggr_uri, "aggr-uri", "The URI of the Nimbara nb-aggregator agent");
  cfg.Add(&opts.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&opts.api_uri, "api-uri", "The URI of the Nimbara API");
  cfg.Add(&opts.override_os_certs, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&opts.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that "
          "certificate");
  cfg.Add(&opts.aggr_bin_proto, "aggr-bin-proto",
          "Use the binary protocol when sending to nb-aggregator");
  // The option stays bound to its field and listed in Hide, even though its help text says
  // DEPRECATED.
  cfg.Add(&opts.sample_batch_size, "sample-batch-size", "DEPRECATED");
  cfg.Add(&opts.api_token, "api-token", "The token to use for API communications");
  // MarkSensitive names the option added on the line above, by the same name.
  cfg.MarkSensitive("api-token");
  cfg.Add(&opts.query_obfuscation, "query-obfuscation",
          fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
  // dump-file is hidden, but it is still registered next to the pcap-helper and capture-device
  // options.
  cfg.Add(&opts.dump_file, "dump-file", "Read from this tcpdump file");
  cfg.Add(&opts.pcap_helper, "pcap-helper",
          "Fully qualified filename of the pcap helper binary for unprivileged operation");
  cfg.Add(&opts.capture_device, "capture-device",
          "device to listen on; 'any' will listen on all in Linux");
  // The help lists three accepted modes: AUTO, ASYNC and SYNC.
  cfg.Add(&opts.capture_mode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  cfg.Add(&opts.capture_buflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  cfg.Add(&opts.capture_snaplen, "capture-snaplen", "Maximum snapshot length to capture");
  cfg.Add(&opts.capture_timeout, "capture-timeout",
          "Maximum time to wait before emptying capture buffer");
  cfg.Add(&opts.support_ipv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  cfg.Add(&opts.vlan_level, "vlan-level", "Support this many VLAN tags in a packet");
  cfg.Add(&opts.vlan_id, "vlan-id", "The first VLAN header should match this id");
  cfg.Add(&opts.binding_add_interfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port");
  // RegisterEntryOptions sets max_conn to 4000. When it has run first, that is the value the field
  // holds when its address is added here.
  cfg.Add(&opts.max_conn, "max-conn", "Track at most this many connections");
  cfg.Add(&opts.binding, "binding",
          "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  // With n = 3, one connection in 2^3 = 8 is captured; the default n = 0 gives 2^0 = 1, so every
  // connection is captured.
  cfg.Add(&opts.capture_subsampling, "capture-subsampling",
          "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  cfg.Add(&opts.subsample_scaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  cfg.Add(&opts.log_dir, "log-dir",
          "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&opts.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(&opts.log_max_size, "log-max-size",
          "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&opts.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  // The help names the accepted form <type>/<interval>, for example cpu/30s, and the profile types
  // this build records.
  cfg.Add(&opts.profiling, "profiling",
          "Enable the built-in profiler, given as <type>/<interval>, for example cpu/30s. Types: "
          "cpu (processor profile), heap (allocator state as malloc_info XML), threadcreate "
          "(thread list), goroutine (threads with state and wait channel); block and mutex "
          "profiles are not recorded by this build");
  cfg.Add(&opts.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&opts.query_log_buffer_size, "query-log-buffer-size",
          "Buffer size, in bytes, for the query log.");
  cfg.Add(&opts.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&opts.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&opts.stream_length_limit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  cfg.Add(&opts.disable_sampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(&opts.dyn_sample_text, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&opts.query_comment_pattern, "query-comment-pattern", "DEPRECATED");
  // Per its help text, -1 removes the length limit.
  cfg.Add(&opts.max_digest_length, "max-digest-length",
          "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&opts.mysql_metrics_uri, "mysql-metrics-uri",
          "The URI of the Nimbara nb-mysql-metrics agent (DEPRECATED)");
  cfg.Add(&opts.run_dir, "run-dir", "Base run directory for Nimbara's agents");
  cfg.Add(&opts.max_query_slots, "max-query-slots", "Max number of query digests to remember");
  // RegisterEntryOptions empties this field, so no prefix is collapsed unless one is configured.
  cfg.Add(&opts.digest_pfx_collapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the "
          "identifier");
  // The whitelist and blacklist patterns are separate options, and each help text says it works
  // independently of the other.
  cfg.Add(&opts.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified "
          "defaults to all queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&opts.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not "
          "specified defaults to no queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&opts.query_audit_pattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match "
          "this pattern will be sampled at the first occurrence.");
  cfg.Add(&opts.enable_audit_first_filter, "enable-audit-first-filter",
          "Enable the audit-first query sample filter");
  cfg.Add(&opts.num_procs, "num-procs",
          "Maximum number of processors that run the agent's tasks at the same time");
  cfg.Add(&opts.digest_queue_size, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more "
          "queries than this are seen in a second they will be discarded, and we will try to "
          "send the digest the next time we see the query.");
  cfg.Add(&opts.block_fanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is "
          "full.");
  cfg.Add(&opts.debug_queries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(&opts.autolimit_digest_rate, "autolimit-digest-rate",
          "Automatically set digest levels to limit digest rate");
}

// Thirteen names are hidden here, and every one of them is registered below in this function.
void RegisterMetricsOptions(Config& cfg, AgentOptions& opts) {
  cfg.Hide({"license", "help-secret", "disable-tagging", "disable-db-metrics",
            "disable-user-metrics", "disable-caller-metrics", "digest-stopwords", "tag-blacklist",
            "dry-run", "enable-cardinality-metrics", "max-cardinality-slots",
            "max-sample-length", "query-log"});
  cfg.Add(&opts.license, "license", "Print the usage terms of this program");
  cfg.Add(&opts.help_secret, "help-secret", "Print all configuration options");
  // The help's level names come from log::LevelName for kDisabled, kFatal and kDebug, so they
  // follow the logger's own naming.
  cfg.Add(&opts.log_level, "log-level",
          fmt::format("Logging level ({}, {}, ... {})", log::LevelName(log::kDisabled),
                      log::LevelName(log::kFatal), log::LevelName(log::kDebug)));
  cfg.Add(&opts.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&opts.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&opts.disable_user_metrics, "disable-user-metrics",
          "Disable per-user metrics for queries");
  cfg.Add(&opts.disable_caller_metrics, "disable-caller-metrics",
          "Disable per-host metrics for queries");
  cfg.Add(&opts.host_id, "host-id", "Perform work related to this host ID");
  cfg.Add(&opts.digest_metrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(&opts.digest_hex_in_object_names, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(&opts.digest_stopwords, "digest-stopwords",
          "List of comma separated words that trigger digest truncation");
  cfg.Add(&opts.max_sample_slots, "max-sample-slots",
          "Max number of families to simultaneously keep sample data for");
  cfg.Add(&opts.tag_delimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, "
          "respectively");
  cfg.Add(&opts.max_tag_slots, "max-tag-slots",
          "Max number of query tags to remember in order to avoid sending duplicates");
  // tag-denylist and tag-blacklist below are two names bound to the same field.
  cfg.Add(&opts.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  // The old name writes the same field as tag-denylist. It is hidden and its help says DEPRECATED.
  cfg.Add(&opts.tag_denylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(&opts.tag_allowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(&opts.enable_query_tags, "enable-query-tags",
          "Enable collecting and sending query tags to the API");
  cfg.Add(&opts.dry_run, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(&opts.max_avg_digest_rate, "max-avg-digest-rate",
          "Maximum number of digests to send on average");
  // These two options remain registered and hidden, and their help text says DEPRECATED.
  cfg.Add(&opts.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(&opts.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(&opts.sample_interval, "sample-interval",
          "Number of seconds between mandatory sampling (per family)");
  cfg.Add(&opts.sample_min_family_time, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(&opts.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples");
  cfg.Add(&opts.max_sample_length, "max-sample-length",
          "Max length [truncation] for queries to be sampled");
  cfg.Add(&opts.max_important_sample_length, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  // Per its help text, an empty value disables the query log.
  cfg.Add(&opts.query_log, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter "
          "is empty.");
}

// A raw string literal keeps the line breaks and quotation marks exactly as written, and the text
// ends with a newline.
const char* const kLicenseText =
    R"(nb-docdb-query
Copyright (c) Nimbara. All rights reserved.

This program is licensed, not sold, under the terms of your agreement with
Nimbara. You may run it only to monitor systems covered by that agreement;
you may not copy, modify, redistribute, reverse engineer or sublicense it
except as that agreement or applicable law expressly permits. It is
provided "as is", without warranty of any kind.

This program includes third-party software under these licences:
  libpcap             BSD 3-Clause License
  libcurl             curl License (MIT/X derivative)
  OpenSSL             Apache License 2.0
  zlib                zlib License
  liblzma (XZ Utils)  public domain (0BSD)
  libbson             Apache License 2.0
  RE2                 BSD 3-Clause License
  nlohmann/json       MIT License
  {fmt}               MIT License
  gperftools          BSD 3-Clause License
  GNU C++ runtime     GPL 3.0 with the GCC Runtime Library Exception
The full texts of these licences are available from their projects.
)";

}  // namespace nb::config
