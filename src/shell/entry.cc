#include "shell/entry.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <vector>

#include "base/stack_trace.h"
#include "log/log.h"

namespace nb::shell {
namespace {

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Runs as the terminate handler. An exception that nothing catches reaches it
// before any frame is unwound, so the stack taken here still shows where the
// failure was thrown.
[[noreturn]] void Panicked() {
  log::ExitAfter(125, log::kFatalExitBackstop);
  std::string what = std::current_exception() ? CurrentExceptionText() : "terminate called";
  log::WriteAgentFatalLine(fmt::format("PANIC: {} {}", what, base::StackTrace()),
                           log::SourceLocation::current());
  ExitNow(125);
}

}  // namespace

void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int CatchPanic(const std::function<int()>& entry) {
  // Not a catch here: catching would unwind the entry's frames before the
  // stack could be taken. The handler sees every uncaught exception, the
  // entry's own and any task's.
  std::set_terminate(Panicked);
  return entry();
}

std::string CleanBindings(const std::string& bindings) {
  std::vector<std::string> entries;
  for (size_t start = 0;;) {
    size_t comma = bindings.find(',', start);
    entries.push_back(bindings.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (entries.size() <= 1) return bindings;

  std::vector<std::string> hosts;  // first-seen order
  std::map<std::string, std::set<int>> ports;
  for (const std::string& e : entries) {
    size_t colon = e.rfind(':');
    if (colon == std::string::npos || colon == 0) log::Fatalf("invalid binding ({})", e);
    std::string host = e.substr(0, colon);
    std::string_view text = std::string_view(e).substr(colon + 1);
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || port < 1 ||
        port > 65535) {
      log::Fatalf("invalid binding port ({})", e);
    }
    if (!ports.contains(host)) hosts.push_back(host);
    ports[host].insert(port);
  }

  std::string cleaned;
  for (const std::string& host : hosts) {
    const std::set<int>& bound = ports[host];
    for (int p : bound) {
      if (bound.contains((p - 1000 + 65536) % 65536)) continue;
      if (!cleaned.empty()) cleaned += ',';
      cleaned += host + ":" + std::to_string(p);
    }
  }
  if (cleaned.size() == bindings.size()) return bindings;
  log::Printf("Removed HTTP endpoint from bindings: ({}) => ({})", bindings, cleaned);
  return cleaned;
}

}  // namespace nb::shell
