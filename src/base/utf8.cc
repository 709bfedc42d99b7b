/*
 * Decodes one UTF-8 sequence by its lead byte, then reads and checks the continuation bytes.
 */
#include "base/utf8.h"

#include <cstdint>

namespace nb::base {

char32_t DecodeRune(std::string_view s, size_t& width) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  width = 1;
  uint8_t c = b(0);
  if (c < 0x80) return c;
  char32_t r;
  size_t n;
  char32_t min;
  // Leads 0xC0 and 0xC1 are excluded because they could only encode values below 0x80.
  if (c >= 0xC2 && c <= 0xDF) {
    r = c & 0x1F, n = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    r = c & 0x0F, n = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    r = c & 0x07, n = 4, min = 0x10000;
  } else {
    return kRuneError;
  }
  for (size_t i = 1; i < n; ++i) {
    if (!cont(i)) return kRuneError;
    r = r << 6 | (b(i) & 0x3F);
  }
  // Example: E0 80 80 decodes to 0, which is below min 0x800, so it is overlong and gives
  // kRuneError.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  width = n;
  return r;
}

}  // namespace nb::base
