// Small ASCII text helpers shared by the digest code. Names and verbs are
// compared in ASCII: anything beyond ASCII never survives the name normaliser,
// so lowering or trimming it more cleverly would change no digest.
#pragma once

#include <string>
#include <string_view>

namespace nb::digest {

inline bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline void AppendLower(std::string_view s, std::string& out) {
  for (char c : s) out.push_back(AsciiLower(c));
}

}  // namespace nb::digest
