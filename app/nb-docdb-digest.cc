// nb-docdb-digest: runs the agent's capture path (packet decoding, connection table,
// reassembly) over a capture file or a live device and hands every connection to a
// mode's handler.
//
//   nb-docdb-digest MODE --binding LIST [--option value ...] FILE
//   nb-docdb-digest MODE --binding LIST [--option value ...] --device NAME
//   nb-docdb-digest [MODE] --help
//
// Exit status: 0 done (and --help), 1 unreadable input or capture failure, 2 bad arguments.

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/go_duration.h"
#include "capture/devices.h"
#include "digest/levels.h"
#include "digest/process_settings.h"
#include "digest/tags.h"
#include "host/bindings.h"
#include "host/signal_queue.h"
#include "log/log.h"
#include "nb-docdb-digest_modes.h"
#include "nb-docdb-digest_options.h"
#include "nb-docdb-digest_progress.h"
#include "tcp/sources.h"

namespace {

using nb::digest_tool::BadArgs;
using nb::digest_tool::CommandLine;
using nb::digest_tool::IntOption;
using nb::digest_tool::ProgressLine;
using nb::digest_tool::StringOption;
using nb::tcp::TcpConnectionSniffer;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "nb-docdb-digest: %s\n", why.c_str());
  std::exit(1);
}

// The options that shape query events, with the agent's defaults. Installed and
// sealed before the mode and the sniffer start any thread.
void SetDigestOptions(const CommandLine& opts) {
  nb::digest::DecodeSettings d;
  const std::string sort = StringOption(opts, "digest-sort", "aggressive");
  const std::string strip = StringOption(opts, "digest-strip", "aggressive");
  std::optional<nb::digest::SortLevel> sort_level = nb::digest::ParseSortLevel(sort);
  if (!sort_level) BadArgs(opts.mode, fmt::format("digest-sort: unknown level \"{}\"", sort));
  std::optional<nb::digest::StripLevel> strip_level = nb::digest::ParseStripLevel(strip);
  if (!strip_level) BadArgs(opts.mode, fmt::format("digest-strip: unknown level \"{}\"", strip));
  d.levels = nb::digest::Levels{*sort_level, *strip_level};

  const std::string tags = StringOption(opts, "digest-tags", "both");
  if (tags != "no" && tags != "name" && tags != "value" && tags != "both") {
    BadArgs(opts.mode,
            fmt::format("digest-tags must be no, name, value or both, not \"{}\"", tags));
  }
  d.tag_mode = nb::digest::ParseTagMode(tags);
  const std::string delimiters = StringOption(opts, "tag-delimiters", "= ");
  if (!d.SetTagDelimiters(delimiters)) {
    BadArgs(opts.mode,
            fmt::format("tag-delimiters must be two characters, not \"{}\"", delimiters));
  }

  std::vector<std::string> prefixes;
  const std::string pfx = StringOption(opts, "digest-pfx-collapse", "");
  for (size_t start = 0; !pfx.empty() && start <= pfx.size();) {
    size_t comma = std::min(pfx.find(',', start), pfx.size());
    prefixes.push_back(pfx.substr(start, comma - start));
    start = comma + 1;
  }
  if (!d.SetCollapsiblePrefixes(prefixes)) {
    BadArgs(opts.mode,
            fmt::format("digest-pfx-collapse: invalid collapsible prefix in \"{}\"", pfx));
  }

  d.SetMaxDigestLength(IntOption(opts, "max-digest-length", 2048));
  d.max_important_sample_length = IntOption(opts, "max-important-sample-length", 16384);
  d.keep_request_texts = nb::digest_tool::ReadsQueryTexts(opts.mode);

  const std::string slow = StringOption(opts, "slow-query-time", "1s");
  nb::base::Result<std::chrono::nanoseconds> threshold = nb::base::ParseDuration(slow);
  if (!threshold.ok()) BadArgs(opts.mode, fmt::format("slow-query-time: {}", threshold.error()));
  (void)nb::digest::ExchangeSlowQueryThreshold(*threshold);
  nb::digest::InstallDecodeSettings(std::move(d));
  nb::digest::SealDecodeSettings();
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine opts = nb::digest_tool::ParseCommandLine(argc, argv);
  const std::vector<std::string>& files = opts.files;
  const std::string binding_text = StringOption(opts, "binding", "");
  std::optional<nb::host::Bindings> bindings = nb::host::ParseBindings(binding_text, false);
  if (!bindings || !bindings->ns.empty()) {
    BadArgs(opts.mode, fmt::format("--binding needs a list of address:port endpoints, not \"{}\"",
                                   binding_text));
  }
  const std::string device = StringOption(opts, "device", "");
  const bool live = opts.opts.count("device") > 0;
  if (live == (files.size() == 1) || files.size() > 1) {
    BadArgs(opts.mode, "give exactly one capture FILE or --device NAME");
  }
  std::optional<nb::tcp::CapSyncMode> sync_mode =
      nb::tcp::ParseCapSyncMode(StringOption(opts, "capture-mode", "sync"));
  if (!sync_mode) BadArgs(opts.mode, "Unknown capture mode");
  const int64_t max_conn = IntOption(opts, "max-conn", 4000);
  if (max_conn < 1 || max_conn > nb::tcp::kMaxConnLimit) {
    BadArgs(opts.mode, fmt::format("max-conn must be between 1 and {}, not {}",
                                   nb::tcp::kMaxConnLimit, max_conn));
  }
  const int64_t limit = IntOption(opts, "stream-length-limit", 400);
  if (limit < 0 || limit > 0xFFFFFFFF) {
    BadArgs(opts.mode,
            fmt::format("stream-length-limit must be 0 (no limit) or more, not {}", limit));
  }
  nb::tcp::CaptureSettings cs;
  cs.vlanLevel = static_cast<int>(IntOption(opts, "vlan-level", 0));
  cs.vlanId = static_cast<int>(IntOption(opts, "vlan-id", 0));
  const std::string ipv6 = StringOption(opts, "support-ipv6", "auto");
  if (ipv6 == "auto") {
    cs.supportIPv6 = bindings->RequiresIPv6();
  } else if (ipv6 == "true" || ipv6 == "false") {
    cs.supportIPv6 = ipv6 == "true";
  } else {
    BadArgs(opts.mode, "support-ipv6 must be auto, false or true");
  }
  const std::string binds = bindings->String();
  SetDigestOptions(opts);
  // What the capture file held, decode failures included: the one word on why a file
  // yields nothing.
  cs.onInputEnd = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  nb::digest_tool::Printer out;
  std::unique_ptr<nb::digest_tool::Mode> mode = nb::digest_tool::MakeMode(opts, out);
  mode->SetCapture(*sync_mode == nb::tcp::CapSyncMode::kSync, !live);

  nb::log::SetLevel(nb::log::kWarn);
  nb::tcp::SnifferResult sniffer = nb::tcp::SnifferResult::Error("no capture source");
  if (live) {
    std::vector<nb::capture::Netdevice> devs =
        nb::capture::GetCaptureDevices(device, binds, cs.supportIPv6, true);
    if (devs.empty()) Fail(fmt::format("no usable device {} for {}", device, binds));
    nb::host::NotifyStandardSignals();
    sniffer =
        nb::tcp::NewTcpConnectionSniffer(devs.front(), 8388608, 65552, 0, cs, mode->Factory());
  } else {
    sniffer = nb::tcp::NewTcpDumpSniffer(files.front(), binds, cs, mode->Factory());
  }
  if (!sniffer.ok()) Fail(sniffer.error());
  // Held beyond Run: its counts are read during the capture and after it.
  const std::shared_ptr<nb::tcp::TcpPacketGenerator> source = (*sniffer)->Source();

  nb::base::Chan<nb::tcp::ConnectionEvent> events(64);
  (*sniffer)->settings.syncMode = *sync_mode;
  (*sniffer)->settings.streamLengthLimit = static_cast<uint32_t>(limit);
  std::thread consumer;
  if (mode->ReadsConnectionEvents()) {
    (*sniffer)->settings.connectionEvent = &events;
    consumer = std::thread([&] {
      while (std::optional<nb::tcp::ConnectionEvent> ev = events.Recv()) mode->OnEvent(*ev);
    });
  }
  if (live) {
    // The first SIGINT or SIGTERM ends the capture; the totals are printed after it.
    std::thread([] {
      if (nb::host::SignalQueue().Recv()) TcpConnectionSniffer::NukeAllSniffers();
    }).detach();
  }
  {
    // A mode that prints as it goes owns a terminal on standard output: no progress
    // line then.
    const bool tty = isatty(STDERR_FILENO) == 1 && !(mode->PrintsAsItGoes() && isatty(1) == 1);
    std::unique_ptr<ProgressLine> progress = ProgressLine::Start(
        stderr, tty && !live, live ? 0 : nb::digest_tool::InputSize(files.front()), [&] {
          const nb::capture::ReadProgress p = source->Progress();
          return nb::digest_tool::ProgressReading{p.frames, p.file_offset, mode->EventsSoFar()};
        });
    (*sniffer)->Run(static_cast<uint32_t>(max_conn));
    events.Close();
    if (consumer.joinable()) consumer.join();
    mode->Drain();  // the progress line's last count is the final one
  }
  mode->Finish(source->Progress());
  std::fflush(stdout);
  return 0;
}
