/*
 * Converts connection states and capture sync modes to and from their text names.
 */
#include "tcp/handler.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace nb::tcp {

// Indexes by the enum's value. Entry 0 belongs to no state, so kOpenSyn (1) gives "open.syn", and
// any value of 10 or more gives "unknown".
std::string_view MetricWord(ConnectionState state) {
  static constexpr std::array<std::string_view, 10> kWords = {
      "unknown",    "open.syn",    "open.nosyn",    "open.hint", "close.fin",
      "close.rst",  "close.lru",   "close.hint",    "close.decoder", "encrypted"};
  auto i = static_cast<size_t>(state);
  return i < kWords.size() ? kWords[i] : kWords[0];
}

// Lowercases a copy and compares it with each mode's name, so "ASYNC" gives kAsync.
std::optional<CapSyncMode> ParseCapSyncMode(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (CapSyncMode m : {CapSyncMode::kSync, CapSyncMode::kAsync, CapSyncMode::kAuto}) {
    if (lower == CapSyncModeName(m)) return m;
  }
  return std::nullopt;
}

std::string_view CapSyncModeName(CapSyncMode mode) {
  switch (mode) {
    case CapSyncMode::kSync:
      return "sync";
    case CapSyncMode::kAsync:
      return "async";
    case CapSyncMode::kAuto:
      return "auto";
  }
  return "sync";
}

}  // namespace nb::tcp
