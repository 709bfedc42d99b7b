// The digest identifier: the first 8 bytes of the MD5 digest of a digest text,
// read as a big-endian unsigned integer. It keys every per-digest metric and is
// written as 16 lower-case hexadecimal digits.
//
// Thread-safe: each thread reuses its own digest context, so computing an id on
// the decode path allocates nothing after the first call on a thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace nb::digest {

uint64_t DigestID(std::string_view text);

}  // namespace nb::digest
