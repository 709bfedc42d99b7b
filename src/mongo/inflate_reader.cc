#include "mongo/inflate_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "mongo/zlib_decoder.h"

namespace nb::mongo {
namespace {

// zlib's message for the stream, "<nil>" when it left none.
const char* ZMsg(const z_stream& s) { return s.msg != nullptr ? s.msg : "<nil>"; }

// Deflate cannot turn one input byte into more than 1032 output bytes (a
// 258-byte match coded in two bits), so a buffer of up to this many bytes per
// input byte is one that a real stream of that size could fill anyway.
constexpr size_t kMaxDeflateRatio = 1032;

// One inflate stream per decoding thread, reset between messages instead of
// set up and torn down each time (its state is a ~7 KB allocation).
class ThreadStream {
 public:
  ThreadStream() { ok_ = inflateInit2(&s_, 47) == Z_OK; }
  ~ThreadStream() {
    if (ok_) inflateEnd(&s_);
  }
  ThreadStream(const ThreadStream&) = delete;
  ThreadStream& operator=(const ThreadStream&) = delete;

  // The stream ready for a new message, or null when zlib could not set it up.
  z_stream* Fresh() {
    if (!ok_) ok_ = inflateInit2(&s_, 47) == Z_OK;
    if (!ok_ || inflateReset(&s_) != Z_OK) return nullptr;
    return &s_;
  }
  // After a stream that did not end, zlib may have kept a 32 KB window into
  // which every later message's output would be copied: start over without it.
  void Drop() {
    inflateEnd(&s_);
    s_ = z_stream{};
    ok_ = false;
  }

 private:
  z_stream s_{};
  bool ok_ = false;
};

// Inflates all of `in` at once into `out` (our own decoder first, zlib in one
// call for what it refuses), without zlib's window or a growing buffer's
// copies. Gives the output's size only when the stream ended within `out`:
// the trailer is read after all the output, so the reading in chunks below
// would never have run out of input early and yields the same bytes. Anything
// else (more output than the room, corrupt or cut input) is left to the
// reading in chunks, which tells what went wrong.
std::optional<size_t> InflateWhole(base::ByteView in, std::span<uint8_t> out) {
  if (out.size() > UINT32_MAX) return std::nullopt;
  if (auto size = DecodeZlib(in, out)) return size;
  thread_local ThreadStream stream;
  z_stream* s = stream.Fresh();
  if (s == nullptr) return std::nullopt;
  s->next_in = const_cast<Bytef*>(in.data());
  s->avail_in = static_cast<uInt>(in.size());
  s->next_out = out.data();
  s->avail_out = static_cast<uInt>(out.size());
  if (inflate(s, Z_FINISH) != Z_STREAM_END) {
    stream.Drop();
    return std::nullopt;
  }
  return out.size() - s->avail_out;
}

// Inflates `in` through a reader, into the room `next(size)` gives once
// `size` bytes are out, until `limit` bytes or the end of what zlib can
// produce. Returns the bytes produced, or the reader's error.
template <typename NextRoom>
base::Result<size_t> InflateInChunks(base::ByteView in, size_t limit, NextRoom next) {
  auto reader = InflateReader::Open(in);
  if (!reader) return reader.status();
  size_t size = 0;
  base::Status err;
  while (size < limit) {
    size += (*reader)->Read(next(size), err);
    if (!err.ok()) break;
  }
  base::Status closed = (*reader)->Close();
  if (!err.ok() && err.kind() != base::ErrorKind::kEndOfData) return err;
  if (!closed.ok()) return closed;
  return size;
}

}  // namespace

InflateReader::InflateReader(base::ByteView in) : in_(in) {}

InflateReader::~InflateReader() {
  if (!ended_) inflateEnd(&strm_);
}

base::Result<std::unique_ptr<InflateReader>> InflateReader::Open(base::ByteView in) {
  std::unique_ptr<InflateReader> r(new InflateReader(in));
  // 32 + 15: a 15-bit window with zlib or gzip header detection.
  int rc = inflateInit2(&r->strm_, 47);
  if (rc != Z_OK) {
    r->ended_ = true;  // nothing to end after a failed init
    return base::Status::Error(
        fmt::format("cgzip: failed to initialize inflate ({}): {}", rc, ZMsg(r->strm_)));
  }
  // zlib never writes through next_in; the cast only satisfies its signature.
  r->strm_.next_in = const_cast<Bytef*>(in.data());
  r->strm_.avail_in = static_cast<uInt>(in.size());
  return r;
}

size_t InflateReader::Read(std::span<uint8_t> buf, base::Status& err) {
  if (!err_.ok()) {
    err = err_;
    return 0;
  }
  err = base::Status::Ok();
  if (buf.empty()) return 0;
  strm_.next_out = buf.data();
  strm_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT32_MAX));
  for (;;) {
    const uInt in_before = strm_.avail_in;
    const uInt out_before = strm_.avail_out;
    int rc = inflate(&strm_, Z_NO_FLUSH);
    if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
      err_ = base::Status::Error(fmt::format("cgzip: failed to inflate ({}): {}", rc, ZMsg(strm_)));
      inflateEnd(&strm_);
      ended_ = true;
      err = err_;
      return 0;
    }
    buf_ix_ += in_before - strm_.avail_in;
    const size_t produced = out_before - strm_.avail_out;
    const bool all_in = buf_ix_ == in_.size();
    if (produced > 0) {
      if (all_in || rc == Z_STREAM_END)
        err = base::Status::Error(kEOF, base::ErrorKind::kEndOfData);
      return produced;
    }
    // No output: the stream ended with input left over, or zlib wants input
    // that does not exist. Retrying would spin, so the read ends here.
    if (rc == Z_STREAM_END || rc == Z_BUF_ERROR || in_before == strm_.avail_in) {
      err = base::Status::Error(kEOF, base::ErrorKind::kEndOfData);
      return 0;
    }
  }
}

base::Status InflateReader::Close() {
  if (!err_.ok()) return err_.kind() == base::ErrorKind::kEndOfData ? base::Status::Ok() : err_;
  if (!ended_) inflateEnd(&strm_);
  ended_ = true;
  err_ = base::Status::Error(kEOF, base::ErrorKind::kEndOfData);
  return base::Status::Ok();
}

base::Result<std::vector<uint8_t>> InflateAll(base::ByteView in, size_t limit) {
  if (limit <= kMaxDeflateRatio * in.size()) {
    std::vector<uint8_t> out(limit);
    if (auto size = InflateWhole(in, out)) {
      out.resize(*size);
      return out;
    }
  }
  std::vector<uint8_t> out;
  auto size = InflateInChunks(in, limit, [&](size_t done) {
    if (out.size() == done) out.resize(std::min(limit, std::max<size_t>(512, done * 2)));
    return std::span(out).subspan(done);
  });
  if (!size) return size.status();
  out.resize(*size);
  return out;
}

base::Result<size_t> InflateInto(base::ByteView in, std::span<uint8_t> out) {
  if (auto size = InflateWhole(in, out)) return *size;
  return InflateInChunks(in, out.size(), [&](size_t done) { return out.subspan(done); });
}

}  // namespace nb::mongo
