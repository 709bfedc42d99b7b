// Inflate reader for zlib-compressed OP_COMPRESSED payloads (compressor id 2).
// The whole compressed input is decoded at once (it is borrowed, not copied),
// by DecodeZlib or else zlib, straight into the output buffer. A zlib or gzip
// header is detected automatically.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "mongo/wire.h"

namespace nb::mongo {

// Owns one zlib stream over a borrowed input; the input must outlive the
// reader. Not thread-safe. Lives behind a unique_ptr because zlib keeps the
// stream's address.
class InflateReader {
 public:
  // Fails with "cgzip: failed to initialize inflate (CODE): MSG".
  static base::Result<std::unique_ptr<InflateReader>> Open(base::ByteView in);
  ~InflateReader();
  InflateReader(const InflateReader&) = delete;
  InflateReader& operator=(const InflateReader&) = delete;

  // Inflates into `buf`. Returns the bytes produced and sets `err`: empty
  // while more may follow, kEOF once all input is consumed (or zlib cannot
  // make progress), or "cgzip: failed to inflate (CODE): MSG", which sticks.
  size_t Read(std::span<uint8_t> buf, base::Status& err);
  // Ends the zlib stream (once); returns the sticky error unless it is EOF.
  base::Status Close();

 private:
  explicit InflateReader(base::ByteView in);

  base::ByteView in_;
  size_t buf_ix_ = 0;  // first input byte zlib has not taken
  z_stream strm_{};
  base::Status err_;    // sticky; ok while the stream is open
  bool ended_ = false;  // inflateEnd has run
};

// Inflates all of `in`, stopping once `limit` bytes have been produced (so a
// caller that wants exactly N bytes passes N + 1 and sees a surplus without
// inflating it all). The buffer grows with the output, never with a claim.
base::Result<std::vector<uint8_t>> InflateAll(base::ByteView in, size_t limit);

// InflateAll into `out` (its size the limit), for a caller that has the
// room already: nothing is allocated or zero-filled. Returns the bytes
// produced; the errors are InflateAll's.
base::Result<size_t> InflateInto(base::ByteView in, std::span<uint8_t> out);

}  // namespace nb::mongo
