// Which bytes go into a JSON string as they are: printable ASCII but for the
// double quote and the backslash. Every JSON writer of the project scans its
// strings with these, a byte or eight bytes at a time.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nb::base {

inline constexpr std::array<bool, 256> kJsonPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

inline bool IsJsonPlain(unsigned char c) { return kJsonPlain[c]; }

// The second character of the two-character escape of each ASCII byte that is
// not plain, 0 for those written as \u00xx (and for plain ones).
inline constexpr std::array<char, 128> kJsonShortEscape = [] {
  std::array<char, 128> e{};
  e['"'] = '"';
  e['\\'] = '\\';
  e['\b'] = 'b';
  e['\f'] = 'f';
  e['\n'] = 'n';
  e['\r'] = 'r';
  e['\t'] = 't';
  return e;
}();

// The bytes of the 8 in `v` (loaded little-endian: the first byte lowest) that
// are not plain, each flagged in its high bit: a control character, '"', '\\'
// or a byte above ASCII. The usual zero-byte tests: a borrow may flag a byte
// above a flagged one, never below, so the lowest flag is exact and the mask is
// zero exactly when all eight are plain.
static_assert(std::endian::native == std::endian::little);
constexpr uint64_t JsonSpecialBytes(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = kOnes * 0x80;
  const uint64_t quote = v ^ (kOnes * '"');
  const uint64_t backslash = v ^ (kOnes * '\\');
  const uint64_t control = (v - kOnes * 0x20) & ~v;
  return (control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | v) & kHigh;
}

// Strings are scanned kJsonBlock bytes at a time where the bytes past their
// end may be read: JsonSpecialBlock flags the bytes of the block at `p` that
// are not plain (SSE2: a bit per byte, the first byte's lowest; elsewhere the
// high bit of each byte, as JsonSpecialBytes), and FirstJsonSpecial gives the
// place of the first flagged one.
#if defined(__SSE2__)
inline constexpr size_t kJsonBlock = 16;
inline uint32_t JsonSpecialBlock(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // (signed: a byte above ASCII is below 0x20 too)
  const __m128i control = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
inline size_t FirstJsonSpecial(uint32_t bits) {
  return static_cast<size_t>(std::countr_zero(bits));
}
#else
inline constexpr size_t kJsonBlock = 8;
inline uint64_t JsonSpecialBlock(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return JsonSpecialBytes(w);
}
inline size_t FirstJsonSpecial(uint64_t bits) {
  return static_cast<size_t>(std::countr_zero(bits)) / 8;
}
#endif

}  // namespace nb::base
