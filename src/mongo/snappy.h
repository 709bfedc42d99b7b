// Decoder for the snappy block format that OP_COMPRESSED messages use
// (compressor id 1): a varint preamble with the decoded length, then literal
// and copy elements. Block form only: no framing format, no checksums.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace nb::mongo {

// The one error text of the decoder, whatever went wrong.
inline constexpr char kSnappyCorrupt[] = "snappy: corrupt input";

// The decoded length the preamble of `src` announces. Fails with
// kSnappyCorrupt when the preamble is missing, longer than a 32-bit value, or
// announces more than `src` could ever expand to (so a caller may allocate the
// announced length without trusting a tiny packet's claim).
base::Result<uint32_t> SnappyDecodedLength(base::ByteView src);

// Decodes `src` into a buffer of exactly its announced length. The result is
// byte-for-byte the reference decoding; every malformed input fails with
// kSnappyCorrupt.
base::Result<std::vector<uint8_t>> SnappyDecode(base::ByteView src);

// The same into `out`, which must be exactly as long as the announced length
// (else kSnappyCorrupt); every byte of it is written on success.
base::Status SnappyDecodeInto(base::ByteView src, std::span<uint8_t> out);

}  // namespace nb::mongo
