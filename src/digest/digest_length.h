// The longest digest text (option max-digest-length, kept in the decode
// settings, digest/process_settings.h).
#pragma once

#include <cstdint>
#include <string>

namespace nb::digest {

inline constexpr size_t kDefaultMaxDigestLength = 2048;
inline constexpr size_t kLargestMaxDigestLength = 65000;

// Cuts `text` to the longest digest length (mid-token if need be); returns
// whether it was cut.
bool CutDigest(std::string& text);

}  // namespace nb::digest
