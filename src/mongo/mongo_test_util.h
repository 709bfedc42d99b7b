// Builders the MongoDB decoder tests share: wire messages assembled field by
// field, BSON documents from JSON, and reassembled streams of segments.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "tcp/reader.h"
#include "tcp/stream.h"

namespace nb::mongo::testing {

using Bytes = std::vector<uint8_t>;

// A BSON document from (relaxed) extended JSON; integers that fit are int32.
inline Bytes Doc(std::string_view json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  EXPECT_NE(b, nullptr) << json << ": " << err.message;
  if (b == nullptr) return {};
  Bytes out(bson_get_data(b), bson_get_data(b) + b->len);
  bson_destroy(b);
  return out;
}

inline Bytes FromText(std::string_view s) {
  Bytes b(s.size());
  if (!s.empty()) std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// A message body built field by field, little-endian. The appenders stay out
// of line: inlined into constant-sized call chains, g++ 12 reports false
// buffer overflows in vector growth.
class Body {
 public:
  [[gnu::noinline]] Body& I32(int32_t v) {
    for (int i = 0; i < 4; ++i)
      b_.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    return *this;
  }
  [[gnu::noinline]] Body& I64(int64_t v) {
    for (int i = 0; i < 8; ++i)
      b_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  [[gnu::noinline]] Body& U8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  [[gnu::noinline]] Body& CStr(std::string_view s) {
    const size_t at = b_.size();
    b_.resize(at + s.size() + 1);  // the new bytes are zero: the NUL is in place
    if (!s.empty()) std::memcpy(b_.data() + at, s.data(), s.size());
    return *this;
  }
  [[gnu::noinline]] Body& Raw(const Bytes& v) {
    b_.insert(b_.end(), v.begin(), v.end());
    return *this;
  }
  Body& Json(std::string_view json) { return Raw(Doc(json)); }
  const Bytes& bytes() const { return b_; }
  operator const Bytes&() const { return b_; }  // NOLINT(google-explicit-constructor)

 private:
  Bytes b_;
};

// A whole message: the 16-byte header (messageLength = 16 + body) and the body.
inline Bytes Msg(int32_t op, uint32_t reqID, uint32_t rspTo, const Bytes& body) {
  Body m;
  m.I32(static_cast<int32_t>(16 + body.size())).I32(static_cast<int32_t>(reqID));
  m.I32(static_cast<int32_t>(rspTo)).I32(op).Raw(body);
  return m.bytes();
}

// OP_MSG body: flag bits, then a kind-0 section with `doc`.
inline Bytes MsgBody(std::string_view json, uint32_t flags = 0) {
  return Body().I32(static_cast<int32_t>(flags)).U8(0).Json(json);
}

// OP_QUERY body on namespace `ns`.
inline Bytes QueryBody(std::string_view ns, std::string_view json, int32_t flags = 0) {
  return Body().I32(flags).CStr(ns).I32(0).I32(-1).Json(json);
}

// OP_REPLY body holding the given documents.
inline Bytes ReplyBody(int32_t flags, int64_t cursor, const std::vector<std::string>& docs) {
  Body b;
  b.I32(flags).I64(cursor).I32(0).I32(static_cast<int32_t>(docs.size()));
  for (const auto& d : docs) b.Json(d);
  return b;
}

inline Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One direction's buffer: each chunk a contiguous segment with a saved copy of
// its bytes, from the client 10.0.0.1:5000.
inline tcp::TcpStream StreamOf(const std::vector<Bytes>& chunks, uint32_t seq = 1000) {
  tcp::TcpStream s;
  for (const auto& c : chunks) {
    capture::TcpPacket p;
    p.SrcAddr0 = 0x0100000a;  // 10.0.0.1 in wire order
    p.Source = 5000;
    p.Dest = 27017;
    p.Seq = seq;
    p.AckSeq = 77;
    p.Payload = base::ByteView(c);
    s.packets.push_back(tcp::Segment::Copy(p));
    seq += static_cast<uint32_t>(c.size());
  }
  return s;
}

// `in` compressed by zlib's own compressor: window_bits 8-15 for a zlib
// stream, 16 more for gzip.
inline Bytes Deflate(base::ByteView in, int window_bits = 15, int level = 6,
                     int strategy = Z_DEFAULT_STRATEGY) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
  Bytes out(deflateBound(&s, in.size()) + 32);  // and room for a gzip header
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Splits `b` into chunks of at most n bytes.
inline std::vector<Bytes> Chunks(const Bytes& b, size_t n) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < b.size(); i += n)
    out.emplace_back(b.begin() + i, b.begin() + std::min(b.size(), i + n));
  return out;
}

}  // namespace nb::mongo::testing
