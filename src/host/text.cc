/*
 * Small string helpers used by the /proc and version parsers: whole-file reading, splitting on one
 * character, trimming, and hexadecimal digit checks. Split and Trim return views into their
 * argument, so the caller's text must outlive the result.
 */
#include "host/text.h"

#include <fstream>
#include <sstream>

namespace nb::host {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  // Streaming the buffer copies the whole file; binary mode keeps the bytes unchanged.
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    // Every separator adds a part: "a..b" gives "a", "", "b", and a trailing separator gives a
    // final empty part.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // find_last_not_of cannot fail here because position b is known to hold a non-space character.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace nb::host
