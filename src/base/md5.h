// MD5 of a byte string, through OpenSSL's one-shot MD5 function: thread-safe,
// no allocation.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace nb::base {

using Md5Sum = std::array<uint8_t, 16>;

Md5Sum Md5(ByteView data);

}  // namespace nb::base
