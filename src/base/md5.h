// MD5 of a byte string, through OpenSSL's EVP interface. The algorithm object
// is fetched once per process and each thread reuses one digest context, so
// the function is thread-safe and allocates nothing after a thread's first
// call.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace nb::base {

using Md5Sum = std::array<uint8_t, 16>;

Md5Sum Md5(ByteView data);

}  // namespace nb::base
