/*
 * Runs the agent process from start to end. A shared Agent holds the configuration, the settings
 * and every queue, and the driver proceeds in a fixed order: take the process lock, start a
 * one-second ticker, launch detached tasks, capture on the main thread, then shut down in order.
 * Query events from the decoders reach `events`, and the fan-out splits them between SampleMetrics
 * and SampleStats. Every sampler writes `stats`, which the aggregator sender (or a drain in dry
 * run) reads, while query samples travel over `samples` to the metrics link. StartTasks must
 * finish before Capture, because capture feeds queues those tasks create, and Shutdown closes each
 * queue only after its producers have ended.
 */
#include "shell/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <thread>

#include "base/go_list.h"
#include "base/go_quote.h"
#include "base/robust.h"
#include "base/thread.h"
#include "base/ts.h"
#include "capture/devices.h"
#include "delivery/aggregator_sender.h"
#include "delivery/api_traffic.h"
#include "delivery/connect_metrics.h"
#include "delivery/digest_queue.h"
#include "digest/process_settings.h"
#include "digest/scrub.h"
#include "host/liveness.h"
#include "host/process_lock.h"
#include "host/supervisor.h"
#include "log/log.h"
#include "metrics/fanout.h"
#include "metrics/query_tags.h"
#include "metrics/sample_metrics.h"
#include "metrics/sample_stats.h"
#include "metrics/sampling_tasks.h"
#include "mongo/server_variables.h"
#include "reporting/checkin.h"
#include "reporting/features.h"
#include "shell/entry.h"
#include "shell/process_threads.h"
#include "shell/profiling.h"
#include "shell/signals.h"
#include "status/state.h"
#include "status/task_status.h"
#include "tcp/sources.h"
#include "tcp/watchdog.h"
#include "tick/ticker.h"

namespace nb::shell {
namespace {

using delivery::Sample;
using tick::SignalChan;

// Everything the tasks share. Tasks are detached (some never end, such as
// the signal handler), so they hold the agent by shared pointer and it lives
// as long as the last of them.
struct Agent {
  // The config and event queue are kept by reference, so whatever DriverInput points at must
  // outlive every detached task holding this agent.
  explicit Agent(const DriverInput& in)
      : cfg(in.cfg),
        settings(in.settings),
        events(in.events),
        factory(in.factory),
        api(in.api_client),
        host(in.settings.host),
        name(in.cfg.name),
        version(in.cfg.version) {}

  const config::Config& cfg;
  // A copy: the IPv6 decision may still change while devices are set up.
  AgentSettings settings;
  mongo::EventQueue& events;
  tcp::TcpConnectionHandlerFactory factory;
  std::shared_ptr<delivery::ApiClient> api;
  const uint64_t host;
  const std::string name;
  const std::string version;
  // Initialised from `settings`, which is declared earlier and therefore already built; moving
  // this member above `settings` would read an uninitialised object.
  const std::string agent_prefix = settings.sample_metrics.agent_prefix;

  // Set in RunSnifferAgent before StartTasks; every task subscribes to it, so it must be non-null
  // before any of them starts.
  std::shared_ptr<tick::Ticker> ticker;
  reporting::Checkin checkin;
  // Stays null unless OpenQueryLog succeeds; SampleStats receives it through its options, and
  // Shutdown closes it last.
  std::FILE* query_log = nullptr;

  // Every periodic sampler writes here and the aggregator sender or the dry-run drain reads it. A
  // full queue of 400 blocks the producers, so something must always read it.
  base::Chan<Sample> stats{400};
  // Created only when sampling is enabled, otherwise null; SampleStats and ConnectToMetrics get
  // the raw pointer and must accept null.
  std::unique_ptr<base::Chan<delivery::QuerySample>> samples;
  // Exists in dry run with sampling (the drain answers it) and always outside dry run (the metrics
  // link answers it); Shutdown waits on it only when it exists.
  std::unique_ptr<base::Chan<bool>> quit_send_samples;
  delivery::ExitRequestHolder connect_metrics_exit;
  mongo::ServerVariableQueue server_vars{mongo::kServerVariableQueueCapacity};
  // Unbuffered; the aggregator sender signals here once it has written every sample, and Shutdown
  // waits on it only outside dry run.
  SignalChan quit_send_agg{0};
  // Closed in Shutdown to end the network watchdog's Run.
  base::Chan<bool> watchdog_stop{0};
  // SampleStats sends on it once it will produce nothing more; Shutdown blocks on it before
  // closing the queues SampleStats writes.
  base::Chan<bool> sample_stats_done{0};
  // Filled from the fan-out: output 0 feeds SampleMetrics and output 1 feeds SampleStats.
  std::vector<std::shared_ptr<metrics::EventChan>> fan;
  // Created in StartTasks before the metrics tasks, which dereference it; handed to both
  // SampleStats and TrackSamplesDigests.
  std::unique_ptr<base::Chan<uint8_t>> dropped_samples;
  // Null unless query tags are enabled; SampleMetrics receives the pointer either way.
  std::unique_ptr<base::Chan<metrics::QueryTag>> query_tags;
  // Each sniffer's connection events (set in ApplySnifferSettings), read by SampleSnifferEvents.
  base::Chan<tcp::ConnectionEvent> lru_channel{64};
  base::Chan<uint8_t> login_events{64};
  SignalChan login_events_done{0};
  // Registered in InitFeatures, which runs before capture; StartNetworkWatchdog mirrors the Pcap
  // check-in into it.
  std::shared_ptr<reporting::Feature> query_metrics_feature;

  // Each sampler passes its own tick subscription; the stats queue, host and dry-run flag are
  // shared by all of them.
  metrics::SamplerOutput Output(base::Chan<tick::TimePoint>& ticks) {
    return metrics::SamplerOutput{ticks, stats, host, settings.dry_run};
  }
};

// The thread is detached, never joined, so `fn` must own what it uses; here that means capturing
// the agent's shared pointer.
void Go(std::string name, std::function<void()> fn) {
  base::StartThread(std::move(name), std::move(fn)).detach();
}
void GoRobust(std::string name, std::function<void()> fn) {
  base::GoRobust(std::move(name), std::move(fn)).detach();
}

// A task whose record is set "Started" by name before it subscribes and
// "Exited" after it unsubscribes.
void GoSampler(const std::shared_ptr<Agent>& a, const std::string& name,
               std::function<void(base::Chan<tick::TimePoint>&)> work) {
  // The name, captured by value, is the task's status record and its ticker subscriber name.
  GoRobust(name, [a, name, work = std::move(work)] {
    status::Update(name, status::kStarted, "");
    {
      // The block ends the subscription before the Exited update, so the ticker's finish signal in
      // Shutdown counts this task as gone.
      auto sub = a->ticker->Subscribe(name);
      work(sub->C());
    }
    status::Update(name, status::kExited, "");
  });
}

// A supervised child skips the lock. Otherwise the lock is named from agent and host, e.g. agent
// "x" on host 7 locks "x_7" in lock_dir, and a held lock ends the process with status 5.
void TakeProcessLock(const Agent& a) {
  if (host::IsSupervisorChild()) return;
  std::string lock_name = fmt::format("{}_{}", a.name, a.host);
  if (auto st = host::LockProcess(a.settings.lock_dir, lock_name); !st.ok()) {
    log::Debugf("process lock {} in {}: {}", lock_name, a.settings.lock_dir, st.message());
    std::fputs("another instance appears to be running\n", stderr);
    ExitNow(5);
  }
}

// Sends every current option with its value, source and sensitivity flag. A failed report is only
// logged, and start-up goes on.
void ReportConfig(const Agent& a) {
  delivery::ConfigData data;
  for (const auto& [name, opt] : a.cfg.CurrentConfig()) {
    data.elems[name] = delivery::ConfigElem{opt.value, opt.source, opt.sensitive};
  }
  if (auto st = a.api->ReportConfig(a.host, a.name, std::move(data)); !st.ok()) {
    log::Warnf("can't report config to API: {}", st.message());
  }
}

void OpenQueryLog(const std::shared_ptr<Agent>& a) {
  const std::string& path = a->settings.query_log;
  // Appends to the file and creates it with mode 0640 if absent; O_CLOEXEC keeps the descriptor
  // out of child processes.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "a");
  if (f == nullptr) {
    // fdopen failed after open succeeded, so the descriptor is closed here to avoid a leak.
    if (fd >= 0) close(fd);
    log::Debugf("couldn't open {} to log queries", path);
    return;
  }
  // Fully buffered with the configured size, so rows reach the file only when the buffer fills or
  // CsvWriter flushes.
  setvbuf(f, nullptr, _IOFBF, a->settings.query_log_buffer_size);
  a->query_log = f;
  // Subscribed before the thread starts, and shared so the lambda can hold it.
  auto sub = std::shared_ptr<tick::Subscriber>(a->ticker->Subscribe("CsvWriter"));
  Go("CsvWriter", [a, sub] {
    while (sub->C().Recv()) std::fflush(a->query_log);
    sub->Unsubscribe();
  });
}

// Query Metrics starts as Initializing, and Query Samples is Disabled or Ok depending on the
// sampling setting. A loop then sends feature states once a tick.
void InitFeatures(const std::shared_ptr<Agent>& a) {
  auto& reg = reporting::Features();
  a->query_metrics_feature = reg.Register("Query Metrics", "On-host query metrics");
  a->query_metrics_feature->SetState(reporting::kInitializing);
  auto samples = reg.Register("Query Samples", "Query samples");
  samples->SetState(a->settings.disable_sampling ? reporting::kDisabled : reporting::kStateOk);
  GoRobust("FeatureSendLoop", [a] {
    auto sub = a->ticker->Subscribe("FeatureSendLoop");
    reporting::Features().SendLoop(a->name, a->host, *a->api, sub->C());
  });
}

void StartMetricsTasks(const std::shared_ptr<Agent>& a) {
  GoRobust("SampleMetrics", [a] {
    auto state = status::Start("SampleMetrics");
    status::ExitAtScopeEnd exit_guard(*state);
    auto sub = a->ticker->Subscribe(state->Name());
    // Cleans up idle families once a minute, apart from the second ticks.
    auto minutes = tick::Ticker::New(std::chrono::minutes(1), std::chrono::nanoseconds(-1));
    auto minute_sub = minutes->Subscribe("minute");
    metrics::MetricsOptions mo = a->settings.sample_metrics;
    // SampleMetrics calls this to record a host liveness checkpoint.
    mo.liveness = [] { host::SetCheckPoint(); };
    metrics::SampleMetrics(*a->fan[0], a->stats, sub->C(), minute_sub->C(),
                           metrics::DefaultTagBlocker(), a->query_tags.get(), a->api.get(),
                           state.get(), mo);
    // The minute ticker is local to this task and stopped once SampleMetrics returns.
    minutes->Stop();
  });

  GoSampler(a, "TrackSamplesDigests", [a](base::Chan<tick::TimePoint>& ticks) {
    metrics::TrackSamplesDigests(*a->dropped_samples, a->Output(ticks),
                                 a->settings.sample_metrics.max_avg_digest_rate, a->agent_prefix);
  });

  GoRobust("SampleStats", [a] {
    const DigestQueueSettings& dq = a->settings.digest_queue;
    status::Update("SampleStats", status::kStarted, "");
    {
      auto sub = a->ticker->Subscribe("DigestQueue");
      // The digest queue lives only inside this block and is closed after SampleStats has
      // signalled completion.
      delivery::DigestQueue queue(dq.size, dq.lru_capacity, dq.obfuscation, *a->api, sub->C());
      metrics::StatsOptions so = a->settings.sample_stats;
      // OpenQueryLog ran earlier in StartTasks, so the log pointer is already final when this
      // thread reads it.
      so.query_log = a->query_log;
      if (auto st =
              metrics::SampleStats(*a->fan[1], &queue, *a->dropped_samples, a->samples.get(), so);
          !st.ok()) {
        // An error is only logged; the completion signal below is still sent, so Shutdown never
        // waits on it forever.
        log::Errorf("SampleStats: {}", st.message());
      }
      // Sent before the queue closes; Shutdown relies on this to close dropped_samples and
      // samples.
      a->sample_stats_done.Send(true);
      queue.Close();
    }
    status::Update("SampleStats", status::kExited, "");
  });

  GoSampler(a, "SampleSnifferEvents", [a](base::Chan<tick::TimePoint>& ticks) {
    metrics::SampleSnifferEvents(a->lru_channel, a->Output(ticks), a->agent_prefix);
  });
  GoSampler(a, "SampleLoginFailureEvents", [a](base::Chan<tick::TimePoint>& ticks) {
    // Signals login_events_done when it ends; Shutdown closes login_events and then waits for that
    // signal.
    metrics::SampleLoginFailureEvents(a->login_events, a->Output(ticks), nullptr,
                                      &a->login_events_done);
  });

  // In dry run nothing is sent, but stats must still be read or the samplers would block once the
  // 400 slots fill.
  if (a->settings.dry_run) {
    Go("stats drain", [a] {
      while (a->stats.Recv()) {
      }
    });
  } else {
    GoRobust("SendToAggregator", [a] {
      delivery::SendToAggregatorTask(a->settings.aggregator, a->stats, a->quit_send_agg);
    });
  }
}

// Everything capture feeds, before capture starts: the signal handler, the
// configuration report, the query log, the profiler, the first check-in and the
// start-up event, the metrics-agent link and the API loops, then the fan-out,
// the tag collector and the metrics tasks with every queue between them.
void StartTasks(const std::shared_ptr<Agent>& a) {
  const AgentSettings& o = a->settings;
  Go("signals", [a] { HandleStandardSignals(a->api, a->host, a->name, a->version); });
  if (o.fetch_config) ReportConfig(*a);
  // Opened before the metrics tasks start, so SampleStats sees the final query_log pointer.
  if (!o.query_log.empty()) OpenQueryLog(a);
  if (!o.profiling.empty()) {
    Go("profiler", [a] {
      base::Status st = Profile(a->api, a->host, a->name, a->settings.profiling);
      log::Printf("{}", st.message());
    });
  }

  // Set up in every mode; the first check-in and the start-up event are sent only outside dry run.
  a->checkin.Setup(a->name, a->version, a->cfg.build_version, a->api.get());
  if (!o.dry_run) {
    a->checkin.Send(a->host);
    reporting::SendStartupEvent(*a->api, a->host, a->name, a->version);
  }

  if (!o.disable_sampling) {
    // The queue is a tenth the size of the event queue.
    a->samples =
        std::make_unique<base::Chan<delivery::QuerySample>>(mongo::kEventQueueCapacity / 10);
    // In dry run a drain reads samples until Shutdown closes the queue, then answers
    // quit_send_samples.
    if (o.dry_run) {
      a->quit_send_samples = std::make_unique<base::Chan<bool>>(0);
      Go("sample drain", [a] {
        while (a->samples->Recv()) {
        }
        a->quit_send_samples->Send(true);
      });
    }
  }
  if (!o.dry_run) {
    // Outside dry run this is the channel the metrics link answers; samples may be null here when
    // sampling is disabled.
    a->quit_send_samples = std::make_unique<base::Chan<bool>>(0);
    Go("server vars", [a] { mongo::ListenServerVariables(a->server_vars); });
    GoRobust("ConnectToMetrics", [a] {
      delivery::ConnectToMetrics(a->samples.get(), a->quit_send_samples.get(),
                                 a->settings.metrics_link, &a->server_vars,
                                 a->connect_metrics_exit);
    });
    GoRobust("SendLoop", [a] {
      auto sub = a->ticker->Subscribe("SendLoop");
      a->checkin.SendLoop(a->settings.api_token, a->host, sub->C());
    });
    GoRobust("GetApiTraffic", [a] {
      auto state = status::Start("GetApiTraffic");
      status::ExitAtScopeEnd exit_guard(*state);
      auto sub = a->ticker->Subscribe(state->Name());
      delivery::GetApiTraffic(a->stats, a->host, a->name, sub->C(), *state);
    });
  }
  InitFeatures(a);

  // FanOut gets 2 and 0 when block_fanout is set, else 1 and 1; the pair always adds up to the two
  // outputs stored in fan.
  int waiting = o.block_fanout ? 2 : 1;
  auto fan = metrics::FanOut(a->events, a->events.Cap(), waiting, 2 - waiting);
  a->fan = fan.outputs;
  // Detached; per Shutdown, it ends after draining the closed event queue and closing its outputs.
  fan.task.detach();

  // Must exist before StartMetricsTasks, whose tasks dereference it unconditionally.
  a->dropped_samples = std::make_unique<base::Chan<uint8_t>>(o.dropped_samples_capacity);
  if (o.enable_query_tags) {
    a->query_tags = std::make_unique<base::Chan<metrics::QueryTag>>(metrics::kQueryTagsCapacity);
    GoRobust("ProcessTags", [a] {
      auto state = status::Start("ProcessTags");
      status::ExitAtScopeEnd exit_guard(*state);
      auto sub = a->ticker->Subscribe(state->Name());
      metrics::ProcessTags(*a->query_tags, sub->C(), a->api.get(), metrics::ResultLogger(),
                           a->settings.tags, a->stats);
    });
    log::Printf("Query Tags enabled");
  }
  StartMetricsTasks(a);
}

void ApplySnifferSettings(Agent& a, tcp::TcpConnectionSniffer& s) {
  // The capture mode value is cast straight into the sniffer's sync mode, so the two enums must
  // share their order.
  s.settings.syncMode = static_cast<tcp::CapSyncMode>(a.settings.capture.mode);
  s.settings.streamLengthLimit = a.settings.capture.stream_length_limit;
  // Every sniffer's connection events go to the agent's LRU queue, which SampleSnifferEvents
  // reads.
  s.settings.connectionEvent = &a.lru_channel;
}

// Used for a capture file or helper, whose Run returns when the input is used up; it then waits a
// second before returning to Shutdown.
void RunUntilExhausted(Agent& a, tcp::TcpConnectionSniffer& s) {
  ApplySnifferSettings(a, s);
  status::Update("sniffer.Run", status::kStarted, "");
  s.Run(a.settings.capture.max_conn);
  status::Update("sniffer.Run", status::kExited, "");
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Creates an agent event now; returns its identifier, empty when it failed.
std::string SendAgentEvent(const Agent& a, std::string type, std::string level,
                           std::string message) {
  delivery::Event e;
  e.start = base::Now();
  e.uuid = reporting::RandomUuid();
  e.host = a.host;
  e.type = std::move(type);
  e.level = std::move(level);
  e.message = std::move(message);
  // The identifier is copied before `e` is moved into CreateEvent, because `e` is moved-from
  // afterwards.
  std::string id = e.uuid;
  if (auto st = a.api->CreateEvent(std::move(e)); !st.ok()) {
    log::Warnf("can't send the event: {}", st.message());
    return "";
  }
  return id;
}

void SendIPv6Event(const std::shared_ptr<Agent>& a, const std::string& error) {
  // On its own thread, so the API call does not hold up capture.
  Go("ipv6 event", [a, error] {
    (void)SendAgentEvent(*a, "IPv6 capture failed", "warn",
                         fmt::format("could not sniff IPv6 traffic on {}: {}", a->name, error));
  });
}

// Called by the network watchdog before it ends a capture that has seen no
// traffic for 61 minutes: tells the API why the agent is about to restart.
void NoTrafficRestart(const std::shared_ptr<Agent>& a, status::State& pcap) {
  // Dry run sends nothing. Otherwise the event identifier, empty if the event failed, is recorded
  // as the Pcap error, followed by a fresh check-in.
  if (a->settings.dry_run) return;
  pcap.Error(SendAgentEvent(
      *a, "No TCP Captured", "info",
      fmt::format("{} has not sniffed traffic for the past {} minutes; restarting", a->name, 61)));
  a->checkin.Send(a->host);
}

void StartNetworkWatchdog(const std::shared_ptr<Agent>& a) {
  auto pcap = status::Start("Pcap");
  a->query_metrics_feature->MirrorCheckin(*pcap);
  tcp::NetworkWatchdog::Config wc;
  // A device list is set only when a single device is configured.
  if (!a->settings.capture.device.empty()) wc.devices = {a->settings.capture.device};
  wc.bindings = a->settings.capture.configured_binding;
  wc.supportIPv6 = a->settings.capture.capture.supportIPv6;
  wc.checkin = pcap;
  wc.restart = [a, pcap] { NoTrafficRestart(a, *pcap); };
  // Runs until Shutdown closes watchdog_stop.
  Go("watchdog", [a, wc = std::move(wc)] {
    tcp::NetworkWatchdog watchdog(wc);
    watchdog.Run(a->watchdog_stop);
  });
}

void StartPacketStats(const std::shared_ptr<Agent>& a,
                      const std::shared_ptr<tcp::TcpConnectionSniffer>& s, bool global) {
  // One task per device, named after its scrubbed device name so each sniffer has its own status
  // record and subscription.
  std::string name = "SamplePacketStats-" + digest::ScrubMetricNameComponent(s->DeviceName());
  GoSampler(a, name, [a, s, global](base::Chan<tick::TimePoint>& ticks) {
    metrics::PacketStatsSource src;
    src.device = s->DeviceName();
    src.stats = [s] { return s->GetPacketStats(); };
    // Only the first sniffer reports the process-wide byte count and database liveness, so they
    // are counted once however many devices run.
    if (global) {
      src.global_bytes = [] { return tcp::TcpConnectionSniffer::GetGlobalStats(); };
      src.db_alive = [] { return host::IsAlive(); };
    }
    src.scale = a->settings.subsample_scale;
    metrics::SamplePacketStats(src, a->Output(ticks));
  });
}

// Live capture: one sniffer per matching device; the driver runs the last.
void CaptureLive(const std::shared_ptr<Agent>& a) {
  // Not const: a retry turns off IPv6 in the agent's own settings copy, and later readers see that
  // change.
  CaptureSourceSettings& o = a->settings.capture;
  const std::string& bindings = o.binding;
  std::string ipv6_error;
  std::vector<std::shared_ptr<tcp::TcpConnectionSniffer>> sniffers;
  std::vector<capture::Netdevice> devices;
  // At most two passes, since a retry clears supportIPv6, which the retry condition requires.
  for (bool retry = true; retry;) {
    retry = false;
    sniffers.clear();
    auto all = capture::GetCaptureDevices(o.device, bindings, o.capture.supportIPv6, false);
    std::vector<std::string> texts;
    for (const auto& d : all) texts.push_back(d.String());
    log::Printf("Capture devices ({}) can be: {}", all.size(), base::FormatList(texts));
    devices.clear();
    texts.clear();
    for (auto& d : all) {
      // Keeps only devices without an error that bind at least one address.
      if (d.Err.ok() && !d.Binds.empty()) {
        texts.push_back(d.String());
        devices.push_back(std::move(d));
      }
    }
    if (devices.empty()) {
      log::Printf("No capture device matched binding={}", bindings);
      // With no device the function returns and the process proceeds to shutdown; outside dry run
      // it first waits kNoDeviceWait (60 seconds).
      if (!a->settings.dry_run) std::this_thread::sleep_for(kNoDeviceWait);
      return;
    }
    if (devices.size() != all.size()) {
      log::Printf("Capture devices ({}) will be: {}", devices.size(), base::FormatList(texts));
    }
    for (size_t k = 0; k < devices.size(); ++k) {
      log::Printf("creating {} sniffer agent for device {} of {}: {}", a->name, k + 1,
                  devices.size(), devices[k].String());
      bool ipv6_issue = false;
      auto s = tcp::NewTcpConnectionSniffer(devices[k], o.buflen, o.snaplen, o.timeout, o.capture,
                                            a->factory, &ipv6_issue);
      if (!s.ok()) {
        // Only a failure on the first device with an IPv6 issue is retried; any other failure ends
        // the process with status 1.
        if (k == 0 && ipv6_issue && o.capture.supportIPv6) {
          log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: {}",
                     s.error());
          o.capture.supportIPv6 = false;
          ipv6_error = s.error();
          retry = true;
          break;
        }
        log::Fatalf("error creating sniffer: {}", s.error());
      }
      sniffers.push_back(*s);
    }
  }

  // Every sniffer but the last runs on its own thread, and the last runs here. With three devices,
  // sniffers 0 and 1 get threads and sniffer 2 blocks the driver. Sniffer 0 also starts the
  // watchdog and the global packet stats.
  for (size_t k = 0; k < sniffers.size(); ++k) {
    const auto& s = sniffers[k];
    if (k == 0) {
      StartNetworkWatchdog(a);
      if (!ipv6_error.empty()) SendIPv6Event(a, ipv6_error);
    }
    ApplySnifferSettings(*a, *s);
    StartPacketStats(a, s, k == 0);
    if (k == 0) status::Update("sniffer.Run", status::kStarted, "");
    const std::string dry_name = "sniffer.Run." + s->DeviceName();
    if (k + 1 < sniffers.size()) {
      Go("sniffer " + s->DeviceName(), [a, s, dry_name] {
        auto sub = a->ticker->DrySubscribe(dry_name);
        s->Run(a->settings.capture.max_conn);
        sub->Unsubscribe();
        // When a non-last device's capture ends, the process is ended with status 0 after
        // kForcedExitDelay (10 seconds).
        std::this_thread::sleep_for(kForcedExitDelay);
        log::Println("Forcing exit from", s->DeviceName(), "sniffer");
        ExitNow(0);
      });
      continue;
    }
    auto sub = a->ticker->DrySubscribe(dry_name);
    s->Run(o.max_conn);
    status::Update("sniffer.Run", status::kExited, "");
    sub->Unsubscribe();
  }
}

void Capture(const std::shared_ptr<Agent>& a) {
  const CaptureSourceSettings& o = a->settings.capture;
  // Sources take precedence in order: capture file, then capture helper, then live devices.
  if (!o.dump_file.empty()) {
    log::Printf("creating {} sniffer agent for file: {}", a->name, o.dump_file);
    auto s = tcp::NewTcpDumpSniffer(o.dump_file, o.binding, o.capture, a->factory);
    if (!s.ok()) log::Fatalf("error creating sniffer: {}", s.error());
    RunUntilExhausted(*a, **s);
    return;
  }
  if (!o.pcap_helper.empty()) {
    log::Printf("creating {} sniffer agent with pcap helper: {}", a->name, o.pcap_helper);
    auto s =
        tcp::NewTcpDumpHelper(o.pcap_helper, o.binding, o.buflen, o.snaplen, o.capture, a->factory);
    if (!s.ok()) log::Fatalf("error running helper: {}", s.error());
    RunUntilExhausted(*a, **s);
    return;
  }
  CaptureLive(a);
}

void StartExitWatchdog(const std::shared_ptr<Agent>& a) {
  // Started right after the ticker stops; if Shutdown has not finished within kExitWatchdogDelay
  // (4 seconds), this ends the process with status 0.
  Go("exit watchdog", [a] {
    std::this_thread::sleep_for(kExitWatchdogDelay);
    std::vector<std::string> left;
    for (const auto& [name, dropped] : a->ticker->DroppedDetails()) {
      // Lists the names the ticker still reports, apart from its own entry; when there are none,
      // the aggregator sender is what stalled.
      if (name != "ticker") left.push_back(name);
    }
    if (left.empty()) {
      log::Printf("{} version {} exiting main. SendToAggregator didn't exit.", a->name, a->version);
    } else {
      log::Printf("{} version {} exiting main. Some tickers didn't exit: {}", a->name, a->version,
                  base::FormatList(left));
    }
    ExitNow(0);
  });
}

// Threads that live as long as the process by design: the main thread, the
// signal handler, the listener of server variables, the exit watchdog, the
// profiler, the task-status watcher and the worker pool of async connections.
bool LivesForTheProcess(const std::string& thread, const std::string& main_thread) {
  static const std::set<std::string> kLifelong = {"signals",   "server vars",   "exit watchdog",
                                                  "profiler",  "checkin-watch", "tcp-strand",
                                                  "tcp-timers"};
  // The caller passes the first name ThreadNames returns as the main thread.
  return thread == main_thread || kLifelong.contains(thread);
}

// At DEBUG, names the threads still alive once the ordered shutdown is done:
// anything beyond the lifelong ones is a task that did not stop. Tasks that
// have just signalled their end get a moment to return first.
void LogThreadsLeft() {
  if (log::Level() < log::kDebug) return;
  std::vector<std::string> names = ThreadNames();
  // Up to 100 checks 10 ms apart, about a second, before naming whatever is still running.
  for (int tries = 0; tries < 100; ++tries) {
    if (std::all_of(names.begin(), names.end(),
                    [&](const std::string& n) { return LivesForTheProcess(n, names.front()); })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    names = ThreadNames();
  }
  for (std::string& n : names) n = base::Quote(n);  // names may hold blanks
  log::Debugf("threads left at exit ({}): {}", names.size(), base::FormatList(names));
}

// The ordered stop once capture has ended. Closing a queue asks its reader to
// drain it and end. The queues SampleStats sends on are closed only once it has
// ended, and `stats` only once every periodic task has, so that their last
// outcomes and samples are still counted and sent. From the ticker's stop on,
// the exit watchdog ends the process after 4 seconds whatever is left running.
void Shutdown(const std::shared_ptr<Agent>& a) {
  a->events.Close();  // the fan-out drains it, then closes its outputs
  a->watchdog_stop.Close();
  a->lru_channel.Close();
  (void)a->sample_stats_done.Recv();  // no more outcomes or samples from SampleStats
  // Safe now: SampleStats has signalled it is done writing here.
  a->dropped_samples->Close();
  if (a->samples) a->samples->Close();
  // Stops the metrics-agent link, whose server-variable reader would not end
  // by itself, and waits until the link has ended.
  if (auto exit = a->connect_metrics_exit.Get()) exit->Close();
  // Answered by the metrics link outside dry run or by the sample drain in dry run.
  if (a->quit_send_samples) (void)a->quit_send_samples->Recv();
  a->login_events.Close();
  (void)a->login_events_done.Recv();
  a->ticker->Stop();  // closes every tick queue: the periodic tasks end
  // Started only after the ticker stops, so the 4-second limit covers only the end of the
  // shutdown.
  StartExitWatchdog(a);
  (void)a->ticker->FinishCh().Recv();  // every subscriber, so every stats producer, is gone
  // No producer remains, so closing lets the sender or drain empty the queue and end.
  a->stats.Close();
  if (!a->settings.dry_run) (void)a->quit_send_agg.Recv();  // every sample written
  log::Printf("{} version {} exiting main", a->name, a->version);
  LogThreadsLeft();
  // Closed after the ticker's finish, so CsvWriter has made its last flush.
  if (a->query_log != nullptr) {
    std::fclose(a->query_log);
    a->query_log = nullptr;
  }
}

}  // namespace

std::string StartLine(const config::Config& cfg, const AgentSettings& settings) {
  const CaptureSourceSettings& c = settings.capture;
  // Indexed by the capture mode value, so the mode must be 0, 1 or 2.
  static constexpr const char* kModes[] = {"sync", "async", "auto"};
  // With support_ipv6_auto set and IPv6 off this reads "auto->disabled"; without auto and IPv6 on,
  // "enabled".
  std::string ipv6 = std::string(c.support_ipv6_auto ? "auto->" : "") +
                     (c.capture.supportIPv6 ? "enabled" : "disabled");
  std::string subsampling =
      c.capture.subsampling != 0 ? fmt::format("subsampling 2**{}, ", c.capture.subsampling) : "";
  return fmt::format(
      "{} version {} ({}/{}) on host {} starting, binding to {} (IPv6 {}) maxConn={} "
      "maxDigestSlots={}, {}sending to {} and {}",
      cfg.name, cfg.version, kModes[c.mode], settings.num_procs, settings.host,
      c.configured_binding, ipv6, c.max_conn, settings.max_query_slots, subsampling,
      base::FormatList(settings.aggregator.uris), settings.api_uri);
}

void RunSnifferAgent(const DriverInput& in) {
  // Before any task thread exists, so that all of them inherit the mask.
  BlockStandardSignals();
  // ConfigInit installed the decode settings; the threads about to start read
  // them without a lock.
  digest::SealDecodeSettings();
  // Shared so that every detached task keeps the agent alive.
  auto a = std::make_shared<Agent>(in);
  // Before the ticker and every task, so a second instance exits having started nothing.
  TakeProcessLock(*a);
  a->ticker = tick::Ticker::New(std::chrono::seconds(1), std::chrono::seconds(1));
  log::Printf("{}", StartLine(a->cfg, a->settings));
  StartTasks(a);
  // Blocks the main thread until capture ends.
  Capture(a);
  Shutdown(a);
}

}  // namespace nb::shell
