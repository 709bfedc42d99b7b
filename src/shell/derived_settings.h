// The small rules that derive settings from option values; MapOptions
// (shell/agent_settings.h) applies them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/list_values.h"

namespace nb::shell {

enum CaptureMode : int { kCaptureSync = 0, kCaptureAsync = 1, kCaptureAuto = 2 };

// Sample lengths below 1 or above 63488 become 63488; the important length
// is at least the ordinary one.
void ClampSampleLengths(int64_t& max_sample_length, int64_t& max_important_sample_length);

// "sync", "async" or "auto" in any case; anything else is refused with
// "Unknown capture mode".
base::Result<CaptureMode> ParseCaptureMode(std::string_view text);

// 2**exponent with scaling on (0 from 64 up), otherwise 1.
uint64_t SubsampleScale(bool scaling, uint64_t exponent);

// The debug-queries value split at single blanks: each trimmed item is a
// non-zero decimal number, or a non-zero hexadecimal one of exactly 16
// digits; other items are skipped with a warning naming them.
std::vector<uint64_t> ParseDebugQueries(std::string_view value);

// Which per-tag metrics stay off: a tag's metrics are on only when it is in
// the allowlist and not in the denylist.
struct TagMetrics {
  bool disable_db = true;
  bool disable_user = true;
  bool disable_caller = true;  // the "origin" tag
};
TagMetrics ChooseTagMetrics(const config::StringSlice& allow, const config::StringSlice& deny);

// The expansion of binding-add-interfaces ("ifaceRegex:port,..."): every
// global unicast address of the matching interfaces with the port, in first
// seen order without duplicates; invalid items are skipped and reported in
// the closing log line. `device_ips` lists the addresses of the interfaces
// whose names match a regular expression.
using DeviceIpLister =
    std::function<std::vector<std::string>(const std::string& name_regex, bool support_ipv6)>;
std::vector<std::string> ParseIfaceBinding(std::string_view value, bool support_ipv6,
                                           const DeviceIpLister& device_ips);

}  // namespace nb::shell
