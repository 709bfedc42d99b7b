// The digest identifier: the first 8 bytes of the MD5 digest of a digest text,
// read as a big-endian unsigned integer. It keys every per-digest metric and is
// written as 16 lower-case hexadecimal digits.
//
// Thread-safe, and allocation-free on the decode path (the MD5 helper reuses
// one digest context per thread).
#pragma once

#include <cstdint>
#include <string_view>

namespace nb::digest {

uint64_t DigestID(std::string_view text);

}  // namespace nb::digest
