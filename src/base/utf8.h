// UTF-8 decoding for the renderers of text taken from the traffic.
#pragma once

#include <cstddef>
#include <string_view>

namespace nb::base {

// What an invalid sequence decodes to (U+FFFD, the replacement character).
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence at the front of s, which is not empty. Invalid
// input (bad lead or continuation bytes, overlong forms, surrogates, above
// U+10FFFF, cut short) gives kRuneError with width 1; an encoded U+FFFD gives
// it with width 3.
char32_t DecodeRune(std::string_view s, size_t& width);

}  // namespace nb::base
