// libpcap takes buffer sizes and snapshot lengths as int, while the options that give
// them are 64-bit. Shared by the capture handle and the nb-dump helper (header only:
// the helper links with libpcap alone).
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>

namespace nb::capture {

// `v` brought into the int range. A buffer size above it becomes the largest libpcap
// can take (a negative one stays negative and is refused); a snapshot length outside
// it stays outside what libpcap keeps, so libpcap replaces it by its maximum, as it
// does 0 or anything above 262144.
inline int LibpcapInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

}  // namespace nb::capture
