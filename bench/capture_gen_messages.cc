/*
 * Builds MongoDB wire messages byte by byte. PutHeader writes a 16-byte header whose length field
 * is zero, and each builder fills that field with SetLE32 once the message is complete. Compress
 * reads the request id, responseTo and opcode back out of a finished message and wraps everything
 * after the header in OP_COMPRESSED, packed as a snappy literal block or with zlib.
 */
#include "capture_gen_messages.h"

#include <zlib.h>

#include <cstring>

#include "mongo/wire.h"

namespace nb::bench {
namespace {

// Little-endian, lowest byte first, as every header field is stored.
void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void SetLE32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Walks from the highest byte down so earlier bytes end up lowest: bytes 01 00 00 00 give 1.
uint32_t LE32(const std::vector<uint8_t>& in, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | in[at + i];
  return v;
}

void PutHeader(std::vector<uint8_t>& out, uint32_t request_id, uint32_t response_to,
               int32_t opcode) {
  PutLE32(out, 0);  // length, set when the message is complete
  PutLE32(out, request_id);
  PutLE32(out, response_to);
  PutLE32(out, static_cast<uint32_t>(opcode));
}

// A snappy block: the uncompressed length as a varint, then literal elements of at
// most 64 KiB, each with a 2-byte length (tag 61).
std::vector<uint8_t> SnappyLiterals(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n + n / 65536 * 3 + 8);
  // Varint of n, seven bits per byte with the high bit set while more bytes follow: 300 gives 0xAC
  // then 0x02.
  for (size_t v = n;; v >>= 7) {
    out.push_back(static_cast<uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
    if (v < 0x80) break;
  }
  for (size_t at = 0; at < n;) {
    // The length minus one must fit the two bytes after the tag: 70000 bytes become a chunk of
    // 65536 (FF FF) and one of 4464.
    const size_t len = std::min<size_t>(n - at, 65536);
    out.push_back(61 << 2);
    out.push_back(static_cast<uint8_t>(len - 1));
    out.push_back(static_cast<uint8_t>((len - 1) >> 8));
    out.insert(out.end(), p + at, p + at + len);
    at += len;
  }
  return out;
}

std::vector<uint8_t> Zlib(const uint8_t* p, size_t n) {
  uLongf len = compressBound(n);
  std::vector<uint8_t> out(len);
  // len goes in as the buffer size and comes back as the compressed size, hence the resize.
  compress2(out.data(), &len, p, n, Z_BEST_SPEED);
  out.resize(len);
  return out;
}

}  // namespace

std::vector<uint8_t> OpMsg(uint32_t request_id, uint32_t response_to, const bson_t& body,
                           const char* seq_id, const std::vector<uint8_t>& seq) {
  std::vector<uint8_t> m;
  m.reserve(64 + body.len + seq.size());
  PutHeader(m, request_id, response_to, mongo::kOpMsg);
  PutLE32(m, 0);   // flag bits
  m.push_back(0);  // kind 0: the body
  const uint8_t* b = bson_get_data(&body);
  m.insert(m.end(), b, b + body.len);
  if (seq_id != nullptr) {
    m.push_back(1);  // kind 1: a document sequence
    const size_t id_len = std::strlen(seq_id) + 1;
    // The section length counts its own four bytes, the identifier with its NUL and the documents:
    // "documents" plus 50 bytes gives 4 + 10 + 50 = 64.
    PutLE32(m, static_cast<uint32_t>(4 + id_len + seq.size()));
    m.insert(m.end(), seq_id, seq_id + id_len);
    m.insert(m.end(), seq.begin(), seq.end());
  }
  SetLE32(m, 0, static_cast<uint32_t>(m.size()));
  return m;
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& msg, Compressor c) {
  if (c == Compressor::kNone) return msg;
  const uint8_t* body = msg.data() + mongo::kHeaderLen;
  const size_t body_len = msg.size() - mongo::kHeaderLen;
  std::vector<uint8_t> packed =
      c == Compressor::kSnappy ? SnappyLiterals(body, body_len) : Zlib(body, body_len);
  std::vector<uint8_t> m;
  m.reserve(32 + packed.size());
  // Offsets 4, 8 and 12 hold the request id, responseTo and opcode that PutHeader wrote, so the
  // wrapper belongs to the same exchange.
  PutHeader(m, LE32(msg, 4), LE32(msg, 8), mongo::kOpCompressed);
  PutLE32(m, LE32(msg, 12));  // the original opcode
  PutLE32(m, static_cast<uint32_t>(body_len));
  m.push_back(static_cast<uint8_t>(c));
  m.insert(m.end(), packed.begin(), packed.end());
  SetLE32(m, 0, static_cast<uint32_t>(m.size()));
  return m;
}

}  // namespace nb::bench
