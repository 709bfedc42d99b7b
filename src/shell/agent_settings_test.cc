/*
 * Checks that every registered agent option reaches the setting it controls. Effects pairs each
 * option with a value and a predicate over the mapped AgentSettings. Each row is mapped once with
 * only its context options and once with the option added, and the predicate must fail first and
 * hold second. Every registered option must also appear in Effects, kPrintAndExit or
 * kWithoutEffect, so an option nobody classified fails the test. The other tests cover the
 * printing options in a death test, the installing of process-wide settings, the joint clamping of
 * sample lengths and the two errors MapOptions returns.
 */
#include "shell/agent_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "config/testing_agent_config.h"
#include "digest/process_settings.h"
#include "digest/testing_process_settings.h"
#include "shell/config_init.h"

namespace nb::shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Check = std::function<bool(const AgentSettings&)>;

// Options that reach nothing in this agent: the option table marks them as
// having no effect or as deprecated, or nothing in this agent reads them.
const std::set<std::string> kWithoutEffect = {
    "rtime-warn",
    "tag-with-conn-id-level",
    "pid-dir",
    "digest-hex-in-object-names",
    "sample-batch-size",
    "query-comment-pattern",
    "mysql-metrics-uri",
    "enable-cardinality-metrics",
    "max-cardinality-slots",
    // Asks for the digest level to be raised on a high digest rate; this
    // agent has no adjustable digest level, so a high rate is only reported.
    "autolimit-digest-rate",
    // Handed to the digest settings, which keep it; no digesting step reads it.
    "digest-stopwords",
};

// Options whose effect is to print something and end start-up (status 0):
// the option and a piece of what it prints.
const std::map<std::string, std::string> kPrintAndExit = {
    {"version", "nb-docdb-query version 1.8.429"},
    {"build-version", "build-123"},
    {"help", "nb-docdb-query is the Nimbara query agent"},
    {"h", "nb-docdb-query is the Nimbara query agent"},
    {"help-json", "\"name\":\"nb-docdb-query\""},
    {"help-secret", "-dump-file"},  // hidden options included
    {"license", "Copyright"},
};

// Every run starts from these, as a configured agent would.
const std::vector<std::string> kBase = {"-host-id=7", "-binding=10.0.0.1:27017"};

std::vector<std::string> FakeDeviceIps(const std::string& regex, bool) {
  return regex == "eth.*" ? std::vector<std::string>{"10.0.0.5"} : std::vector<std::string>{};
}

// One row of the coverage table. Context entries are full arguments with a leading dash, and they
// go on the command line before the option itself.
struct Effect {
  std::string option;
  std::string value;
  Check reached;
  std::vector<std::string> context = {};  // further options the effect needs to show
};

// The process id in the name keeps test processes that run in parallel from sharing the scratch
// file.
std::string ScratchPath(const std::string& leaf) {
  return (std::filesystem::temp_directory_path() /
          ("agent_settings_test_" + std::to_string(getpid()) + "_" + leaf))
      .string();
}

// Where each option with an effect must land.
std::vector<Effect> Effects() {
  // The file is written each time Effects() is called, and the coverage test removes it after its
  // loop.
  const std::string conf = ScratchPath("vlan.conf");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // any parse reads it.
  std::ofstream(conf) << R"({"vlan-id": "3"})";
  // These two options reach a setting only through what they supply: the file gives vlan-id 3 and
  // FakeStore gives vlan-level 2.
  return {
      // Read by the parse itself.
      {"config-file", conf, [](const AgentSettings& s) { return s.capture.capture.vlanId == 3; }},
      {"parameter-store-prefix", "/nb/",
       [](const AgentSettings& s) { return s.capture.capture.vlanLevel == 2; }},
      // Entry options.
      {"slow-query-time", "200ms",
       [](const AgentSettings& s) { return s.process_wide.slow_query_time == milliseconds(200); }},
      {"digest-sort", "polite",
       [](const AgentSettings& s) {
         return s.process_wide.decode.levels.sort == digest::kSortPolite;
       }},
      {"digest-strip", "none",
       [](const AgentSettings& s) {
         return s.process_wide.decode.levels.strip == digest::kStripNone;
       }},
      {"digest-tags", "value",
       [](const AgentSettings& s) {
         return s.process_wide.decode.tag_mode == digest::TagMode::kValue;
       }},
      // The agent option table.
      {"metrics-agent-name", "other",
       [](const AgentSettings& s) {
         // The socket path is built from the default run dir and <metrics-agent-name>_<host id>;
         // host 7 comes from kBase.
         return delivery::MetricsSocketPath(s.metrics_link) == "/var/run/nimbara/other_7/ipc";
       }},
      {"robust-rate", "2.5", [](const AgentSettings& s) { return s.robust.RateLimit == 2.5; }},
      {"robust-timeout", "30s",
       [](const AgentSettings& s) { return s.robust.Timeout == seconds(30); }},
      {"aggr-uri", "{RUNDIR}/agg.sock,127.0.0.1:9",
       [](const AgentSettings& s) {
         // Only the item with {RUNDIR} is rewritten. The TCP address passes unchanged, and the
         // order is kept.
         return s.aggregator.uris ==
                std::vector<std::string>{"/var/run/nimbara/agg.sock", "127.0.0.1:9"};
       }},
      {"proxy-uri", "http://proxy:3128",
       [](const AgentSettings& s) { return s.transport.proxy_uri == "http://proxy:3128"; }},
      {"api-uri", "https://api.example/api",
       [](const AgentSettings& s) { return s.api_uri == "https://api.example/api"; }},
      {"override-os-certs", "true",
       [](const AgentSettings& s) { return s.transport.embedded_roots; }},
      {"skip-certs", "true", [](const AgentSettings& s) { return s.transport.skip_verify; }},
      {"aggr-bin-proto", "false", [](const AgentSettings& s) { return !s.aggregator.binary; }},
      {"api-token", "tok", [](const AgentSettings& s) { return s.api_token == "tok"; }},
      {"query-obfuscation", "2",
       [](const AgentSettings& s) { return s.digest_queue.obfuscation == 2; }},
      {"dump-file", "/tmp/x.pcap",
       [](const AgentSettings& s) { return s.capture.dump_file == "/tmp/x.pcap"; }},
      {"pcap-helper", "/usr/bin/helper",
       [](const AgentSettings& s) { return s.capture.pcap_helper == "/usr/bin/helper"; }},
      {"capture-device", "eth0", [](const AgentSettings& s) { return s.capture.device == "eth0"; }},
      {"capture-mode", "ASYNC",
       [](const AgentSettings& s) { return s.capture.mode == kCaptureAsync; }},
      // Past 32 bits: the size reaches the capture source whole.
      {"capture-buflen", "5000000000",
       [](const AgentSettings& s) { return s.capture.buflen == 5000000000; }},
      {"capture-snaplen", "1500", [](const AgentSettings& s) { return s.capture.snaplen == 1500; }},
      {"capture-timeout", "5", [](const AgentSettings& s) { return s.capture.timeout == 5; }},
      {"support-ipv6", "true",
       [](const AgentSettings& s) {
         // "true" must also clear the auto flag, which is on by default.
         return s.capture.capture.supportIPv6 && !s.capture.support_ipv6_auto;
       }},
      {"vlan-level", "1", [](const AgentSettings& s) { return s.capture.capture.vlanLevel == 1; }},
      {"vlan-id", "7", [](const AgentSettings& s) { return s.capture.capture.vlanId == 7; }},
      {"binding-add-interfaces", "eth.*:27018",
       [](const AgentSettings& s) {
         // The device address from FakeDeviceIps joins the kBase binding, in both the configured
         // list and the captured list.
         return s.capture.configured_binding == "10.0.0.1:27017,10.0.0.5:27018" &&
                s.capture.binding == "10.0.0.1:27017,10.0.0.5:27018";
       }},
      {"max-conn", "10", [](const AgentSettings& s) { return s.capture.max_conn == 10; }},
      {"binding", "10.0.0.1:27017,10.0.0.1:28017",
       [](const AgentSettings& s) {
         // The HTTP-status port goes from the captured list, not from the
         // list as configured.
         return s.capture.binding == "10.0.0.1:27017" &&
                s.capture.configured_binding == "10.0.0.1:27017,10.0.0.1:28017";
       }},
      {"capture-subsampling", "3",
       [](const AgentSettings& s) {
         // With subsampling 3 the scale is 8, both in AgentSettings and in the metrics specimens.
         return s.capture.capture.subsampling == 3 && s.subsample_scale == 8 &&
                s.sample_metrics.specimens.scale == 8;
       }},
      {"subsample-scaling",
       "false",
       [](const AgentSettings& s) {
         // With the context alone the scale is 8, so this check fails until
         // subsample-scaling=false brings it to 1.
         return s.capture.capture.subsampling == 3 && s.subsample_scale == 1;
       },
       {"-capture-subsampling=3"}},
      {"log-dir", "/tmp/logs",
       [](const AgentSettings& s) { return s.log.file_path == "/tmp/logs/nb-docdb-query_7.log"; }},
      {"log-type", "syslog", [](const AgentSettings& s) { return s.log.type == "syslog"; }},
      {"log-max-size", "2", [](const AgentSettings& s) { return s.log.file.MaxSize == 2000000; }},
      {"log-max-backups", "9", [](const AgentSettings& s) { return s.log.file.MaxBackups == 9; }},
      {"profiling", "cpu/30s", [](const AgentSettings& s) { return s.profiling == "cpu/30s"; }},
      {"fetch-config", "false", [](const AgentSettings& s) { return !s.fetch_config; }},
      {"query-log-buffer-size", "100",
       [](const AgentSettings& s) { return s.query_log_buffer_size == 100; }},
      {"lock-dir", "/tmp/locks", [](const AgentSettings& s) { return s.lock_dir == "/tmp/locks"; }},
      {"stream-length-limit", "50",
       [](const AgentSettings& s) { return s.capture.stream_length_limit == 50; }},
      {"disable-sampling", "true", [](const AgentSettings& s) { return s.disable_sampling; }},
      {"dyn-sample-text",
       "true",
       [](const AgentSettings& s) { return !s.disable_sampling; },
       {"-disable-sampling=true"}},
      {"max-digest-length", "100",
       [](const AgentSettings& s) { return s.process_wide.decode.max_digest_length == 100; }},
      {"run-dir", "/run/x",
       [](const AgentSettings& s) {
         // run-dir reaches both the default aggregator URI and the metrics socket path.
         return s.aggregator.uris.front() == "/run/x/nimbara/nb-aggregator/ipc.gob" &&
                delivery::MetricsSocketPath(s.metrics_link) == "/run/x/nb-docdb-metrics_7/ipc";
       }},
      {"max-query-slots", "50",
       [](const AgentSettings& s) {
         // The one option feeds both the digest queue capacity and max_query_slots.
         return s.digest_queue.lru_capacity == 50 && s.max_query_slots == 50;
       }},
      {"digest-pfx-collapse", "tmp_",
       [](const AgentSettings& s) {
         return s.process_wide.decode.collapsible_prefixes == std::vector<std::string>{"tmp_"};
       }},
      {"query-whitelist-pattern", "find",
       [](const AgentSettings& s) {
         return s.sample_stats.filters.query_whitelist_pattern == "find";
       }},
      {"query-blacklist-pattern", "drop",
       [](const AgentSettings& s) {
         return s.sample_stats.filters.query_blacklist_pattern == "drop";
       }},
      {"query-audit-pattern", "users",
       [](const AgentSettings& s) {
         return s.sample_stats.filters.query_audit_pattern == "users";
       }},
      {"enable-audit-first-filter", "true",
       [](const AgentSettings& s) { return s.sample_stats.filters.enable_audit_first_filter; }},
      {"num-procs", "2", [](const AgentSettings& s) { return s.num_procs == 2; }},
      {"digest-queue-size", "0",
       [](const AgentSettings& s) {
         // Zero passes through unchanged to the queue size and to the dropped-sample capacity,
         // unlike the query-log buffer size, which falls back to 4096.
         return s.digest_queue.size == 0 && s.dropped_samples_capacity == 0;
       }},
      {"block-fanout", "true", [](const AgentSettings& s) { return s.block_fanout; }},
      {"debug-queries", "12",
       [](const AgentSettings& s) {
         // The id shows up both in the list and as a key in the filter map.
         return s.debug_query_ids == std::vector<uint64_t>{12} &&
                s.sample_stats.filters.debug_queries.contains(12);
       }},
      // The per-digest metrics options.
      {"log-level", "3", [](const AgentSettings& s) { return s.log.level == 3; }},
      {"disable-db-metrics",
       "true",
       [](const AgentSettings& s) { return s.sample_metrics.disable_db_metrics; },
       {"-tag-allowlist=db,user,origin"}},
      {"disable-user-metrics",
       "true",
       [](const AgentSettings& s) { return s.sample_metrics.disable_user_metrics; },
       {"-tag-allowlist=db,user,origin"}},
      {"disable-caller-metrics",
       "true",
       [](const AgentSettings& s) { return s.sample_metrics.disable_caller_metrics; },
       {"-tag-allowlist=db,user,origin"}},
      {"host-id", "9",
       [](const AgentSettings& s) {
         // The host id reaches every struct that carries one, and the log file name, which uses
         // the default log dir.
         return s.host == 9 && s.sample_metrics.host == 9 && s.sample_stats.host == 9 &&
                s.tags.host == 9 && s.metrics_link.host == 9 &&
                s.log.file_path == "/var/log/nimbara/nb-docdb-query_9.log";
       }},
      {"digest-metrics", "false",
       [](const AgentSettings& s) { return !s.sample_metrics.digest_metrics; }},
      {"disable-tagging", "true",
       [](const AgentSettings& s) { return s.sample_metrics.disable_tagging; }},
      {"max-sample-slots", "100",
       [](const AgentSettings& s) {
         // Both the metrics options and the stats filters take the slot count.
         return s.sample_metrics.max_sample_slots == 100 &&
                s.sample_stats.filters.max_sample_slots == 100;
       }},
      {"tag-delimiters", ":;",
       [](const AgentSettings& s) {
         // The first character of tag-delimiters is the name-value separator, and the second
         // separates tags.
         return s.process_wide.decode.tag_name_value == ':' &&
                s.process_wide.decode.tag_between == ';';
       }},
      {"max-tag-slots", "100", [](const AgentSettings& s) { return s.tags.max_tag_slots == 100; }},
      {"tag-denylist", "uuid,app",
       [](const AgentSettings& s) {
         // The comma list is split in order.
         return s.tags.denylist == std::vector<std::string>{"uuid", "app"};
       }},
      {"tag-blacklist", "app",
       [](const AgentSettings& s) { return s.tags.denylist == std::vector<std::string>{"app"}; }},
      {"tag-allowlist", "db",
       [](const AgentSettings& s) {
         // With an allowlist of db alone, db metrics stay on while user metrics are turned off
         // through the tag lists, without any disable option.
         return s.tags.allowlist == std::vector<std::string>{"db"} &&
                !s.sample_metrics.disable_db_metrics && s.sample_metrics.disable_user_metrics;
       }},
      {"enable-query-tags", "false", [](const AgentSettings& s) { return !s.enable_query_tags; }},
      {"dry-run", "true",
       [](const AgentSettings& s) {
         // dry-run must reach all four structs that carry it.
         return s.dry_run && s.sample_metrics.dry_run && s.sample_stats.dry_run && s.tags.dry_run;
       }},
      {"max-avg-digest-rate", "5",
       [](const AgentSettings& s) { return s.sample_metrics.max_avg_digest_rate == 5; }},
      {"sample-interval", "60",
       [](const AgentSettings& s) { return s.sample_stats.filters.sample_interval == 60; }},
      {"sample-min-family-time", "0.5",
       [](const AgentSettings& s) { return s.sample_stats.filters.sample_min_family_time == 0.5; }},
      {"sample-rate-limit", "10",
       [](const AgentSettings& s) { return s.sample_stats.filters.sample_rate_limit == 10; }},
      {"max-sample-length", "1000",
       [](const AgentSettings& s) { return s.sample_stats.max_sample_length == 1000; }},
      {"max-important-sample-length", "30000",
       [](const AgentSettings& s) {
         // The value must arrive in both places after clamping, since 30000 is above the default
         // plain limit.
         return s.sample_stats.max_important_sample_length == 30000 &&
                s.process_wide.decode.max_important_sample_length == 30000;
       }},
      {"query-log", "/tmp/q.csv",
       [](const AgentSettings& s) { return s.query_log == "/tmp/q.csv"; }},
  };
}

// Only the path "/nb/" returns a parameter, vlan-level 2. Any other path gets an empty page and no
// error.
class FakeStore : public config::ParameterStore {
 public:
  base::Result<config::ParameterPage> GetParametersByPath(const std::string& path,
                                                          const std::string&) override {
    config::ParameterPage page;
    if (path == "/nb/") page.parameters = {{"/nb/vlan-level", "2"}};
    return page;
  }
};

// The options of a configured agent with `args` on the command line, mapped.
AgentSettings Map(const std::vector<std::string>& args) {
  // Each call builds a fresh TestAgentConfig so that rows share no parsed state. The store factory
  // is set before Parse, so the parameter-store-prefix row reads FakeStore.
  config::TestAgentConfig t("");
  t.cfg.SetParameterStoreFactory([](const config::Environment&) {
    return base::Result<std::unique_ptr<config::ParameterStore>>(std::make_unique<FakeStore>());
  });
  std::vector<std::string> all = kBase;
  all.insert(all.end(), args.begin(), args.end());
  auto st = t.cfg.Parse({all});
  EXPECT_TRUE(st.ok()) << st.message();
  // The bindings also go through PlanBindings with FakeDeviceIps, so the binding rows check the
  // combination of both functions.
  auto s = MapOptions(t.cfg.name, t.opts, PlanBindings(t.opts, FakeDeviceIps));
  EXPECT_TRUE(s.ok()) << s.error();
  // On failure, the expectations above record the error and the row's predicate then runs on a
  // default AgentSettings.
  return s.ok() ? *s : AgentSettings{};
}

TEST(AgentSettingsTest, EveryOptionReachesWhatItControls) {
  config::TestAgentConfig registry("");
  std::set<std::string> registered;
  // These are all option names the configuration registers; they are checked against the three
  // tables below.
  for (const auto& [name, flag] : registry.cfg.Flags().All()) registered.insert(name);

  std::set<std::string> covered;
  for (const Effect& e : Effects()) {
    EXPECT_TRUE(registered.contains(e.option)) << e.option << " is not an option";
    covered.insert(e.option);
    std::vector<std::string> args = e.context;
    args.push_back("-" + e.option + "=" + e.value);
    // Mapping the context alone first shows that the predicate does not already hold without the
    // option.
    EXPECT_FALSE(e.reached(Map(e.context))) << e.option << ": the check holds without the option";
    EXPECT_TRUE(e.reached(Map(args))) << e.option << "=" << e.value << " reaches nothing";
  }
  // The file is removed only after every row has been mapped, since the config-file row reads it.
  std::filesystem::remove(ScratchPath("vlan.conf"));
  // Printing options count as covered without a registration check here; the death test below runs
  // each one.
  for (const auto& [option, output] : kPrintAndExit) covered.insert(option);
  for (const std::string& option : kWithoutEffect) {
    EXPECT_TRUE(registered.contains(option)) << option << " is not an option";
    covered.insert(option);
  }
  // A final sweep over every registered option, so that any option left out of all three tables
  // fails.
  for (const std::string& option : registered) {
    EXPECT_TRUE(covered.contains(option))
        << "option " << option << " reaches no setting this test knows of: map it to what it "
        << "controls and add it to the table, or list it among the options without effect";
  }
}

TEST(AgentSettingsDeathTest, PrintingOptionsEndStartUp) {
  // The threadsafe style runs each death check in a re-executed copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [option, output] : kPrintAndExit) {
    // Each option runs in its own child. It must exit with status 0, and its stderr must match the
    // expected text as a regular expression.
    EXPECT_EXIT(
        {
          ::dup2(2, 1);  // what they print, where the test can see it
          config::TestAgentConfig t("");
          t.cfg.build_version = "build-123";
          t.cfg.SetProcessArgs({"-" + option});
          ParseOptions(t.cfg, t.opts);
        },
        testing::ExitedWithCode(0), output)
        << option;
  }
}

TEST(AgentSettingsTest, ProcessWideSettingsReachTheirSlots) {
  AgentSettings s = Map({"-slow-query-time=200ms", "-max-important-sample-length=30000",
                         "-max-digest-length=100", "-digest-sort=none", "-digest-strip=polite"});
  // Declared before ApplyProcessWide so that the process settings are put back when the test ends.
  const digest::testing::ScopedProcessSettings restores;
  ApplyProcessWide(s.process_wide);
  EXPECT_EQ(digest::SlowQueryThreshold(), milliseconds(200));
  EXPECT_EQ(digest::Settings().max_important_sample_length, 30000);
  EXPECT_EQ(digest::Settings().max_digest_length, 100u);
  EXPECT_EQ(digest::Settings().levels.sort, digest::kSortNone);
  EXPECT_EQ(digest::Settings().levels.strip, digest::kStripPolite);
  // Compares the whole struct, so a decode field that ApplyProcessWide did not install also fails.
  EXPECT_TRUE(digest::Settings() == s.process_wide.decode) << "every decode setting installed";
  // Settings mapped from kBase alone show the defaults: a 1 s threshold and an important sample
  // length of 16384.
  ApplyProcessWide(Map({}).process_wide);
  EXPECT_EQ(digest::SlowQueryThreshold(), seconds(1));
  EXPECT_EQ(digest::Settings().max_important_sample_length, 16384);
}

TEST(AgentSettingsTest, SampleLengthsAreClampedTogether) {
  AgentSettings s = Map({"-max-sample-length=4096", "-max-important-sample-length=1000"});
  // An important length below the plain length is raised to 4096, here and in the decode settings
  // alike.
  EXPECT_EQ(s.sample_stats.max_important_sample_length, 4096u);
  EXPECT_EQ(s.process_wide.decode.max_important_sample_length, 4096);
}

TEST(AgentSettingsTest, RefusedValuesStopTheMapping) {
  struct Case {
    std::string arg, error;
  } cases[] = {
      {"-capture-mode=fast", "Unknown capture mode"},
      {"-query-whitelist-pattern=(", "missing )"},
  };
  for (const auto& c : cases) {
    config::TestAgentConfig t("");
    // These cases parse without kBase; PlanBindings still runs, and MapOptions fails on the
    // argument under test.
    ASSERT_TRUE(t.cfg.Parse({{c.arg}}).ok());
    auto s = MapOptions(t.cfg.name, t.opts, PlanBindings(t.opts, FakeDeviceIps));
    ASSERT_FALSE(s.ok()) << c.arg;
    // The expected text only needs to appear somewhere in the returned error.
    EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
  }
}

}  // namespace
}  // namespace nb::shell
