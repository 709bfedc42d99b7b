/*
 * Holds the one process-wide DecodeSettings value and two values that change while the process
 * runs: the slow-query threshold in nanoseconds and the tagging switch. Readers reach the settings
 * through a const reference bound to the value, so they never see a copy. Start-up is expected to
 * install, then seal. After the seal flag is set, a further install ends the process. The setters
 * check their input before storing it.
 */
#include "digest/process_settings.h"

#include "digest/normalize.h"
#include "log/log.h"

namespace nb::digest {
namespace {

// constinit gives it static initialization, so a read of Settings() during other static
// initialization sees the defaults.
constinit DecodeSettings settings;
// Written and read by start-up and tests on one thread; atomic so that a
// stray late install from another thread is still seen.
std::atomic<bool> sealed{false};

// Starts at one second, stored as a count of 1000000000 nanoseconds.
std::atomic<int64_t> slow_query_ns{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};
std::atomic<bool> tagging_disabled{false};

}  // namespace

namespace internal {
const DecodeSettings& installed_settings = settings;
}  // namespace internal

bool DecodeSettings::SetTagDelimiters(std::string_view delimiters) {
  if (delimiters.size() != 2) return false;
  tag_name_value = delimiters[0];
  tag_between = delimiters[1];
  return true;
}

bool DecodeSettings::SetCollapsiblePrefixes(const std::vector<std::string>& list) {
  // Cleared first, so after a false result the entries that passed are still kept.
  collapsible_prefixes.clear();
  bool ok = true;
  for (const std::string& p : list) {
    if (p.empty()) continue;
    if (!IsSeparator(p.back())) {
      ok = false;
      continue;
    }
    collapsible_prefixes.push_back(p);
  }
  return ok;
}

void DecodeSettings::SetMaxDigestLength(int64_t length) {
  // Compared as int64_t before the cast, so that 0 or -5 give the largest value rather than
  // wrapping to a huge size_t.
  max_digest_length = length < 1 || length > static_cast<int64_t>(kLargestMaxDigestLength)
                          ? kLargestMaxDigestLength
                          : static_cast<size_t>(length);
}

void InstallDecodeSettings(DecodeSettings s) {
  if (sealed.load()) log::Fatalf("decode settings changed after decoding started");
  settings = std::move(s);
}

void SealDecodeSettings() { sealed.store(true); }

std::chrono::nanoseconds SlowQueryThreshold() {
  return std::chrono::nanoseconds(slow_query_ns.load(std::memory_order_relaxed));
}

std::chrono::nanoseconds ExchangeSlowQueryThreshold(std::chrono::nanoseconds d) {
  // Uses the default sequentially consistent exchange, unlike the relaxed load in the reader.
  return std::chrono::nanoseconds(slow_query_ns.exchange(d.count()));
}

std::atomic<bool>& TaggingDisabled() { return tagging_disabled; }

}  // namespace nb::digest
