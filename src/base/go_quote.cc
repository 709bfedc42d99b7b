/*
 * Quotes a byte string by decoding one UTF-8 rune at a time. Invalid bytes and non-printable runes
 * are escaped, while printable runes are copied as their original bytes. Printability above ASCII
 * comes from a binary search over an included table of inclusive ranges.
 */
#include "base/go_quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace nb::base {

namespace {

struct Range {
  char32_t lo, hi;
};

// Printable code points from U+0080 up, as inclusive ranges (Unicode 13).
constexpr Range kPrintable[] = {
#include "base/go_printable_ranges.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char32_t r, int digits) {
  // Emits digits most significant first; with 4 digits the first shift is 12.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

}  // namespace

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound finds the first range whose lo exceeds r. Since the ranges are sorted and
  // disjoint, only the range before it can contain r.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    size_t width;
    char32_t r = DecodeRune(s, width);
    // A width-1 kRuneError marks a bad byte, so each bad byte yields one \xHH. A correctly encoded
    // U+FFFD has width 3 and goes through the printable check instead.
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out += s.substr(0, width);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Control characters and DEL take two hex digits; other runes take four up to U+FFFF and
          // eight above it.
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

}  // namespace nb::base
