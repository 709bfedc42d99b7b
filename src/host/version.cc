/*
 * Parses version texts into three integers and keeps both the numbers and a canonical text rebuilt
 * from them. Ordering compares the zero-padded texts, which works because every part is limited to
 * four digits.
 */
#include "host/version.h"

#include <fmt/format.h>

#include <vector>

#include "host/text.h"

namespace nb::host {

namespace {

bool ParsePart(std::string_view s, int& out) {
  // Four digits cap each part at 9999. No sign or other character is accepted, but leading zeros
  // are ("002" is 2).
  if (s.empty() || s.size() > 4) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

base::Status Invalid(std::string_view text) {
  return base::Status::Error(fmt::format("invalid version string '{}'", text));
}

}  // namespace

Version::Version(int major, int minor, int patch)
    : parts_{major, minor, patch}, text_(fmt::format("{}.{}.{}", major, minor, patch)) {}

base::Result<Version> Version::New(std::string_view text) {
  auto parts = Split(text, '.');
  int v[3];
  if (parts.size() != 3) return Invalid(text);
  for (int i = 0; i < 3; ++i) {
    if (!ParsePart(parts[i], v[i])) return Invalid(text);
  }
  return Version(v[0], v[1], v[2]);
}

base::Result<Version> Version::NewGeneric(std::string_view text) {
  // For "5.4.0-42-generic" the cut is "5.4.0". For "v5.4" the cut is empty, Split yields one empty
  // part, and parsing fails.
  size_t end = text.find_first_not_of("0123456789.");
  std::string_view cut = text.substr(0, end);
  auto parts = Split(cut, '.');
  int v[3] = {0, 0, 0};
  // Parts beyond the third are never parsed, so "3.10.0.957." yields 3.10.0 despite its trailing
  // empty part.
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) {
    if (!ParsePart(parts[i], v[i])) return Invalid(cut);
  }
  return Version(v[0], v[1], v[2]);
}

std::string Version::Padded(int width) const {
  if (width < 1) width = 4;
  // "{:0{}}" pads each number with zeros to the run-time width: 4.19.7 at width 2 gives
  // "04.19.07".
  return fmt::format("{:0{}}.{:0{}}.{:0{}}", parts_[0], width, parts_[1], width, parts_[2], width);
}

int Compare(const Version& a, const Version& b) {
  // At width 4 every part fills exactly four digits, so a character-by-character text comparison
  // orders by number. "0004.0019.0000" beats "0004.0009.0000" at the first differing digit.
  int c = a.Padded().compare(b.Padded());
  return c > 0 ? 1 : c < 0 ? -1 : 0;
}

}  // namespace nb::host
