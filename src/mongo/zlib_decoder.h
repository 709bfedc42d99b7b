// A decoder of whole zlib streams held in memory, for the small messages that
// make up most zlib traffic: there, zlib's cost is setting up its tables and
// its careful byte-at-a-time path near the end of the output, not decoding.
//
// It takes a stream only where zlib (a 15-bit window, zlib or gzip header
// detected, the whole input and an output buffer of the limit's size handed to
// one inflate call with Z_FINISH) would end it: the header is checked as zlib
// checks it, and so are block types, stored lengths, the sets of code lengths
// (over-subscribed and incomplete, with zlib's exceptions for a code of one
// symbol and for no distance codes at all), length repeats, the end-of-block
// code, symbols 286/287 and distances 30/31, distances reaching before the
// output's start, and the trailer's Adler-32. Whatever it refuses (also gzip
// headers, preset dictionaries, cut input, output past the limit) the caller
// hands to zlib unchanged, which decides and words the error as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"

namespace nb::mongo {

// Decodes the zlib stream at the start of `in` into `out` (bytes after its
// trailer are ignored, as zlib ignores them). Returns the output's size, or
// nullopt when the stream is not a whole, valid zlib stream whose output fits.
std::optional<size_t> DecodeZlib(base::ByteView in, std::span<uint8_t> out);

}  // namespace nb::mongo
