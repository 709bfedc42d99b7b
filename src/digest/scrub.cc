/*
 * Turns data-derived text into metric-name components. The general scrubber lowers letters and
 * keeps digits and "?", and the origin scrubber uses it after cutting the port off an address.
 * DigestNumbers works alone, replacing digit runs.
 */
#include "digest/scrub.h"

namespace nb::digest {

std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_digits = false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out.push_back(c);
    } else if (!in_digits) {
      out.push_back('?');
    }
    // Tracks the previous byte, so "a12b3" gives "a?b?".
    in_digits = digit;
  }
  return out;
}

std::string ScrubOriginTag(std::string_view origin) {
  if (origin.empty()) return {};
  std::string_view host = origin;
  const size_t close = origin.find(']', 1);
  // A bracketed host keeps its inner colons; otherwise the text from the first colon on is cut.
  if (origin.front() == '[' && close != std::string_view::npos) {
    host = origin.substr(1, close - 1);
  } else if (const size_t colon = origin.find(':'); colon != std::string_view::npos) {
    host = origin.substr(0, colon);
  }
  return ScrubMetricNameComponent(host);
}

}  // namespace nb::digest
