// Whole MongoDB wire messages for the capture generator: OP_MSG with a body and
// an optional document sequence, and OP_COMPRESSED around any message (snappy as
// a block of uncompressed literals, which every snappy decoder accepts, or zlib).
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <vector>

namespace nb::bench {

enum class Compressor : uint8_t { kNone = 0, kSnappy = 1, kZlib = 2 };

// Owns one BSON document being built.
struct Doc {
  bson_t b;
  Doc() { bson_init(&b); }
  ~Doc() { bson_destroy(&b); }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
};

// An OP_MSG with flag bits 0, the body section and, when `seq_id` is given, one
// document sequence of `seq` (raw BSON documents laid end to end).
std::vector<uint8_t> OpMsg(uint32_t request_id, uint32_t response_to, const bson_t& body,
                           const char* seq_id, const std::vector<uint8_t>& seq);

// The message wrapped in OP_COMPRESSED (same request id and responseTo), or the
// message itself for kNone.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& msg, Compressor c);

}  // namespace nb::bench
