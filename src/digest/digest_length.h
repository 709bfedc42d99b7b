// The longest digest text (option max-digest-length). Written once at start-up,
// read without locks afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace nb::digest {

inline constexpr size_t kDefaultMaxDigestLength = 2048;
inline constexpr size_t kLargestMaxDigestLength = 65000;

// A value below 1 or above 65000 means 65000.
void SetMaxDigestLength(int64_t length);
size_t MaxDigestLength();

// Cuts `text` to the longest digest length (mid-token if need be); returns
// whether it was cut.
bool CutDigest(std::string& text);

}  // namespace nb::digest
