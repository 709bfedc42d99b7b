/*
 * Small, mostly pure rules that turn raw option values into settings. ParseDebugQueries and
 * ParseIfaceBinding keep the good items and report the bad ones in the log instead of failing.
 * Both use ParseUintBase, which reads the whole text as an unsigned number with an optional
 * bit-width limit.
 */
#include "shell/derived_settings.h"

#include <charconv>
#include <set>

#include "base/go_list.h"
#include "base/go_quote.h"
#include "config/split.h"
#include "log/log.h"

namespace nb::shell {
namespace {

// Both the upper bound and the replacement value for any sample length outside 1..this value.
constexpr int64_t kLargestSampleLength = 63488;

// Empty or all-whitespace input gives an empty view.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// An unsigned number in one base, the whole text; the error reads like the
// conversion's own ("strconv.ParseUint: parsing "x": invalid syntax").
base::Result<uint64_t> ParseUintBase(std::string_view s, int base, int bits = 64) {
  uint64_t v = 0;
  // std::from_chars accepts no sign, no leading blanks and no "0x" prefix. For example, "0x1f" in
  // base 16 stops after "0", and the leftover text makes the result invalid syntax.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  std::string why;
  if (s.empty() || ec == std::errc::invalid_argument || ptr != s.data() + s.size()) {
    why = "invalid syntax";
  } else if (ec == std::errc::result_out_of_range || (bits < 64 && v >> bits != 0)) {
    why = "value out of range";
  }
  if (!why.empty()) {
    return base::Result<uint64_t>::Error("strconv.ParseUint: parsing " + base::Quote(s) + ": " +
                                         why);
  }
  return v;
}

}  // namespace

// Each length is clamped on its own, then the important one is raised. For example, (4096, 1000)
// becomes (4096, 4096), and (0, 100) becomes (63488, 63488).
void ClampSampleLengths(int64_t& max_sample_length, int64_t& max_important_sample_length) {
  for (int64_t* v : {&max_sample_length, &max_important_sample_length}) {
    if (*v < 1 || *v > kLargestSampleLength) *v = kLargestSampleLength;
  }
  if (max_important_sample_length < max_sample_length) {
    max_important_sample_length = max_sample_length;
  }
}

base::Result<CaptureMode> ParseCaptureMode(std::string_view text) {
  std::string lower(text);
  // tolower gets an unsigned char because a negative char value would be undefined.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "sync") return kCaptureSync;
  if (lower == "async") return kCaptureAsync;
  if (lower == "auto") return kCaptureAuto;
  return base::Result<CaptureMode>::Error("Unknown capture mode");
}

uint64_t SubsampleScale(bool scaling, uint64_t exponent) {
  if (!scaling) return 1;
  // Shifting by 64 or more is undefined in C++, hence the explicit 0.
  return exponent >= 64 ? 0 : uint64_t{1} << exponent;
}

std::vector<uint64_t> ParseDebugQueries(std::string_view value) {
  std::vector<uint64_t> ids;
  // Splitting at single blanks makes double blanks produce empty items, which are skipped.
  for (auto raw : config::SplitText(value, ' ')) {
    std::string_view item = Trim(raw);
    if (item.empty()) continue;
    auto dec = ParseUintBase(item, 10);
    // Decimal is tried first, so "0000000000000010" reads as 10 and not 16.
    if (dec.ok() && *dec != 0) {
      ids.push_back(*dec);
      continue;
    }
    auto hex = ParseUintBase(item, 16);
    // The 16-digit rule applies to the trimmed item, so "ff" parses as hex but is still refused.
    if (hex.ok() && *hex != 0 && item.size() == 16) {
      ids.push_back(*hex);
      continue;
    }
    // When the hex parse succeeded but was refused (zero or wrong length), the reason shown is
    // "<nil>".
    log::Warnf("debugQueries({}) parsing error for [{}]: {}", value, item,
               hex.ok() ? "<nil>" : hex.error());
  }
  return ids;
}

TagMetrics ChooseTagMetrics(const config::StringSlice& allow, const config::StringSlice& deny) {
  auto off = [&](std::string_view tag) { return !allow.Contains(tag) || deny.Contains(tag); };
  return TagMetrics{off("db"), off("user"), off("origin")};
}

std::vector<std::string> ParseIfaceBinding(std::string_view value, bool support_ipv6,
                                           const DeviceIpLister& device_ips) {
  std::vector<std::string> result;
  std::set<std::string> seen;
  bool invalid = false;
  for (auto item : config::SplitText(value, ',')) {
    // rfind splits at the last colon, so the interface regex may itself contain colons. ":1" and
    // "x:" are invalid.
    size_t colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon == item.size() - 1) {
      invalid = true;
      continue;
    }
    std::string regex(Trim(item.substr(0, colon)));
    auto port = ParseUintBase(Trim(item.substr(colon + 1)), 10, 16);
    // The 16-bit limit refuses 70000; 0 and 65535 are refused explicitly.
    if (!port.ok() || *port == 0 || *port == 65535) {
      invalid = true;
      continue;
    }
    for (const auto& ip : device_ips(regex, support_ipv6)) {
      // Any colon marks an IPv6 address, which gets brackets.
      std::string endpoint = ip.find(':') != std::string::npos
                                 ? "[" + ip + "]:" + std::to_string(*port)
                                 : ip + ":" + std::to_string(*port);
      // seen spans all items, so an endpoint reached twice is kept once, in first-seen order.
      if (seen.insert(endpoint).second) result.push_back(std::move(endpoint));
    }
  }
  if (invalid) {
    log::Warnf("parseIfaceBinding: invalid interface/port in {}; result={}", base::Quote(value),
               base::FormatList(result));
  } else {
    log::Printf("parseIfaceBinding: {} -> {}", base::Quote(value), base::FormatList(result));
  }
  return result;
}

}  // namespace nb::shell
