/*
 * Two tables, kModes and kOptions, drive both the usage text and the parse, so an entry added to
 * one is both listed and accepted. ParseCommandLine checks the mode first, then checks each option
 * name against kOptions for that mode and stores its value as a string; IntOption and StringOption
 * read those strings later. Every error goes through BadArgs (exit 2) and --help through Help
 * (exit 0), so ParseCommandLine returns only a command line that passed these checks.
 */
#include "nb-docdb-digest_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "nb-docdb-digest_progress.h"

namespace nb::digest_tool {

namespace {

struct ModeSpec {
  const char* name;
  const char* what;
};

// KnownMode accepts only these names, and Usage lists them in this order.
constexpr ModeSpec kModes[] = {
    {"flows", "TCP deliveries and connection events of the tracked connections, as JSON lines"},
    {"events", "one JSON line per query event (operation)"},
    {"summary", "a table of digests by total time: count, total, mean, p99 and errors"},
    {"metrics", "the per-second metric lines the agent would send for the capture"},
    {"report", "an HTML page of the capture: timeline, digests, errors, clients, users"},
};

struct OptionSpec {
  const char* name;
  const char* value;  // what the value looks like in the usage
  const char* what;
  const char* fallback;  // the default as the usage shows it
  // With "report" here, FindOption rejects the option under any other mode, so "summary --out x"
  // fails as an unknown option.
  const char* mode;      // the only mode that takes it; nullptr: every mode
};

constexpr OptionSpec kOptions[] = {
    {"binding", "LIST", "server endpoints, address:port[,address:port...]", "required", nullptr},
    {"device", "NAME", "capture live on NAME instead of a FILE; Ctrl-C ends", "none", nullptr},
    {"capture-mode", "MODE", "where reassembly runs: sync, async, auto", "sync", nullptr},
    {"max-conn", "N", "connections tracked at once", "4000", nullptr},
    {"stream-length-limit", "N", "segments kept per direction and turn, 0: no limit", "400",
     nullptr},
    {"vlan-level", "N", "VLAN tags a frame may carry", "0", nullptr},
    {"vlan-id", "N", "id of the first VLAN tag, 0: any", "0", nullptr},
    {"support-ipv6", "WHEN", "capture IPv6: auto (for IPv6 bindings), true, false", "auto",
     nullptr},
    {"digest-sort", "LEVEL", "name sorting: none, polite, aggressive, everything", "aggressive",
     nullptr},
    {"digest-strip", "LEVEL", "value stripping: none, polite, aggressive", "aggressive", nullptr},
    {"digest-tags", "PARTS", "tag parts digested: no, name, value, both", "both", nullptr},
    {"tag-delimiters", "XY", "name-value (X) and tag (Y) separators in comments", "\"= \"",
     nullptr},
    {"digest-pfx-collapse", "LIST", "prefixes whose identifiers digest as numbers", "none",
     nullptr},
    {"max-digest-length", "N", "longest digest text, in bytes", "2048", nullptr},
    {"max-important-sample-length", "N", "longest query text kept, in bytes", "16384", nullptr},
    {"slow-query-time", "DURATION", "operations this long are flagged slow", "1s", nullptr},
    {"out", "FILE", "the page's file, - for standard output", "report.html", "report"},
    {"top", "N", "rows per ranked table", "25", "report"},
};

bool KnownMode(std::string_view name) {
  return std::any_of(std::begin(kModes), std::end(kModes),
                     [&](const ModeSpec& m) { return name == m.name; });
}

// Returns the first entry whose name matches and that the mode takes; nullptr makes the parse
// report the option as unknown.
const OptionSpec* FindOption(std::string_view mode, std::string_view name) {
  for (const OptionSpec& o : kOptions) {
    if (name == o.name && (o.mode == nullptr || mode == o.mode)) return &o;
  }
  return nullptr;
}

[[noreturn]] void Help(std::string_view mode) {
  const std::string text = Usage(mode);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::exit(0);
}

}  // namespace

// With an empty mode, the usage line shows MODE and [MODE] and the examples use "summary"; with a
// mode, it shows that mode and only the options it takes.
std::string Usage(std::string_view mode) {
  std::string out = fmt::format(
      "usage: nb-docdb-digest {} --binding LIST [options] (FILE | --device NAME)\n"
      "       nb-docdb-digest {} --help\n"
      "Reads a capture FILE (\"-\" for standard input) or a live device through the agent's\n"
      "capture and decoding path, without the API or the aggregator.\n",
      mode.empty() ? "MODE" : mode, mode.empty() ? "[MODE]" : mode);
  out += mode.empty() ? "\nmodes:\n" : "\nmode:\n";
  for (const ModeSpec& m : kModes) {
    if (mode.empty() || mode == m.name) out += fmt::format("  {:<9} {}\n", m.name, m.what);
  }
  out += "\noptions (--name VALUE or --name=VALUE):\n";
  for (const OptionSpec& o : kOptions) {
    if (!mode.empty() && o.mode != nullptr && mode != o.mode) continue;
    const std::string left = fmt::format("--{} {}", o.name, o.value);
    // Only the full usage names the one mode a restricted option belongs to, for example "(default
    // 25, report only)".
    const std::string only =
        mode.empty() && o.mode != nullptr ? fmt::format(", {} only", o.mode) : std::string();
    // A fallback of "required" prints as "(required)"; any other fallback prints as "(default
    // 4000)".
    out +=
        fmt::format("  {:<32} {} ({}{}{})\n", left, o.what,
                    std::string_view(o.fallback) == "required" ? "" : "default ", o.fallback, only);
  }
  out += fmt::format("  {:<32} {}\n", "--help", "this text, and exit");
  out += fmt::format(
      "\nexamples:\n"
      "  nb-docdb-digest {0} --binding 10.0.0.5:27017 capture.pcap\n"
      "  tcpdump -i eth0 -w - 'tcp port 27017' | nb-docdb-digest {0} --binding 10.0.0.5:27017 -\n"
      "  nb-docdb-digest {0} --binding 127.0.0.1:27017 --device lo\n",
      mode.empty() ? "summary" : mode);
  if (mode.empty() || mode == "report") {
    out += "  nb-docdb-digest report --binding 10.0.0.5:27017 --out capture.html capture.pcap\n";
  }
  out += fmt::format(
      "\nWhile standard error is a terminal, a capture file of {} MiB or more, or a stream on\n"
      "standard input, shows a progress line there: the share of the file read, packets per\n"
      "second and query events so far.\n"
      "\nexit status: 0 done, 1 unreadable input or a failed capture or write, 2 bad arguments.\n",
      kProgressMinBytes >> 20);
  return out;
}

void BadArgs(std::string_view mode, const std::string& why) {
  const std::string text = fmt::format("nb-docdb-digest: {}\n{}", why, Usage(mode));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::exit(2);
}

CommandLine ParseCommandLine(int argc, char** argv) {
  // The mode must be argv[1]: options or files before it end the parse, except --help or -h, which
  // print the full usage.
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--help" || first == "-h") Help("");
  if (first.empty() || first.starts_with("-")) BadArgs("", "MODE is required");
  if (!KnownMode(first)) BadArgs("", fmt::format("unknown mode \"{}\"", first));
  CommandLine cl;
  cl.mode = first;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") Help(cl.mode);
    // Every argument without "--" is a capture file, so "-" means standard input.
    if (!a.starts_with("--")) {
      cl.files.push_back(a);  // including "-", standard input
      continue;
    }
    std::string name = a.substr(2);
    std::string value;
    bool has_value = false;
    // The split is at the first '=', so the value may hold more of them: "--tag-delimiters==,"
    // gives the value "=,".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // The name is checked before any value is read, so an unknown option fails without consuming
    // the next argument.
    if (FindOption(cl.mode, name) == nullptr) {
      BadArgs(cl.mode, fmt::format("unknown option --{}", name));
    }
    if (!has_value) {
      if (i + 1 >= argc) BadArgs(cl.mode, fmt::format("option --{} needs a value", name));
      // The next argument is taken as the value even when it begins with "--".
      value = argv[++i];
    }
    // A repeated option keeps its last value.
    cl.opts[name] = value;
  }
  return cl;
}

int64_t IntOption(const CommandLine& cl, const std::string& name, int64_t fallback) {
  auto it = cl.opts.find(name);
  if (it == cl.opts.end()) return fallback;
  int64_t v = 0;
  const std::string& s = it->second;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must parse: "12ms", "+5", "" and values beyond int64 all end in BadArgs rather
  // than a partial or clamped number.
  if (ec != std::errc() || end != s.data() + s.size()) {
    BadArgs(cl.mode, fmt::format("{} must be an integer, not \"{}\"", name, s));
  }
  return v;
}

std::string StringOption(const CommandLine& cl, const std::string& name,
                         const std::string& fallback) {
  auto it = cl.opts.find(name);
  // An option given with an empty value ("--out=") returns that empty string, not the fallback.
  return it == cl.opts.end() ? fallback : it->second;
}

}  // namespace nb::digest_tool
