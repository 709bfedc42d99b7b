// For tests: a scoped override of the process-wide settings
// (digest/process_settings.h), so that no test restores them by hand.
#pragma once

#include <chrono>
#include <utility>

#include "digest/process_settings.h"

namespace nb::digest::testing {

// Installs decode settings for its lifetime; when it goes, puts back what it
// found: the decode settings, the slow-query threshold and the tagging switch
// (which the test may change meanwhile through their own writers). Overrides
// nest. Like any install, it ends the process once the decode settings are
// sealed, so it cannot change them under running decoders.
class ScopedProcessSettings {
 public:
  // Keeps the decode settings in force (for a test that changes only a
  // switch that changes at run time).
  ScopedProcessSettings() : ScopedProcessSettings(Settings()) {}
  explicit ScopedProcessSettings(DecodeSettings s)
      : decode_(Settings()),
        slow_query_(SlowQueryThreshold()),
        tagging_disabled_(TaggingDisabled().load()) {
    InstallDecodeSettings(std::move(s));
  }
  ~ScopedProcessSettings() {
    InstallDecodeSettings(std::move(decode_));
    (void)ExchangeSlowQueryThreshold(slow_query_);
    TaggingDisabled() = tagging_disabled_;
  }
  ScopedProcessSettings(const ScopedProcessSettings&) = delete;
  ScopedProcessSettings& operator=(const ScopedProcessSettings&) = delete;

 private:
  DecodeSettings decode_;
  std::chrono::nanoseconds slow_query_;
  bool tagging_disabled_;
};

}  // namespace nb::digest::testing
