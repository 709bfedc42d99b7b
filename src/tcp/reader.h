// TcpReader: the cursor a protocol decoder reads one direction's buffered segments
// through. Reads cross segment boundaries while the segments are contiguous and carry
// the acknowledgement number of the segment where the read started; they stop at the
// first gap. Every shortage of data is end-of-stream; the reader never waits.
//
// A reader borrows its stream and must not outlive the handler call that received it.
// Not thread-safe (used by the one task that owns the connection).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "tcp/stream.h"

namespace nb::tcp {

// A saved cursor.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;
  void Reset() { packetIx = packetOffset = 0; }
  bool AtStart() const { return packetIx == 0 && packetOffset == 0; }
};

// The count of bytes an operation moved over, and whether it hit end-of-stream.
struct ReadResult {
  uint32_t n = 0;
  bool eof = false;
  bool operator==(const ReadResult&) const = default;
};

struct PayloadStatsResult {
  uint32_t total_segments = 0;     // from the cursor's segment to the end
  uint32_t readable_segments = 0;  // up to the first gap
  uint32_t readable_bytes = 0;
  bool operator==(const PayloadStatsResult&) const = default;
};

class TcpReader {
 public:
  explicit TcpReader(TcpStream& stream) : stream_(&stream) {}

  // Fills dst when enough is readable (cursor moves, eof false); otherwise copies what
  // is readable into dst and returns that count with eof, cursor unchanged.
  ReadResult Read(std::span<uint8_t> dst);
  // The next n bytes without copying them, when the cursor's segment holds them all:
  // the cursor moves as Read would and the view lasts as long as the segment. Otherwise
  // an empty view and the cursor unchanged (Read can still take them across segments).
  base::ByteView ReadInPlace(uint32_t n) {
    if (n == 0 || ix >= stream_->packets.size()) return {};
    const base::ByteView p = stream_->packets[ix].pkt.Payload;
    if (offset > p.size() || p.size() - offset < n) return {};
    const base::ByteView out = p.subspan(offset, n);
    offset += n;
    return out;
  }
  // False at end-of-stream or at a gap.
  bool ReadByte(uint8_t& out);
  // Everything from the cursor through the first `delim` in the readable data; the
  // cursor moves past it. False (nothing moved) when there is none.
  bool ReadBytes(uint8_t delim, std::vector<uint8_t>& out);
  // The same for a delimiter of several bytes; an empty delimiter returns true with an
  // empty result.
  bool ReadMultiBytes(base::ByteView delim, std::vector<uint8_t>& out);
  // whence 0: from the start of the buffer, 1: from the cursor; other values fail.
  // Advances by `offset` readable bytes; a shortage returns the count with eof and
  // leaves the cursor at the start (whence 0) or unchanged (whence 1).
  ReadResult Seek(int64_t offset, int whence);
  PayloadStatsResult PayloadStats() const;
  // Whether at least n bytes are readable from the cursor: PayloadStats().readable_bytes
  // >= n, looking no further than the segment where the count reaches n. Inline for
  // the usual case, where the cursor's segment holds them (asked once per message).
  bool Readable(uint32_t n) const {
    const size_t cnt = stream_->packets.size();
    if (n == 0) return true;
    if (ix >= cnt) return false;
    const size_t len = stream_->packets[ix].pkt.Payload.size();
    if (offset <= len && len - offset >= n) return true;
    return ix + 1 < cnt && ReadableAcross(n);
  }
  // Drops the segments before the cursor's and returns the cursor, which then points
  // into the first remaining segment. Copies nothing.
  Offset TrimAndSave();
  // Source endpoint text of the stream's first segment ("" when empty).
  std::string GetOrigin() const;

  TcpStream& Stream() const { return *stream_; }

  // The cursor; decoders save and restore it directly.
  uint32_t ix = 0;
  uint32_t offset = 0;

 private:
  struct Pos {
    uint32_t ix;
    uint32_t offset;
  };
  // Takes up to n readable bytes starting at `from` (copying into dst when given).
  // Returns the count and where the cursor would end.
  uint32_t Take(Pos from, uint32_t n, uint8_t* dst, Pos& end) const;
  // Readable(n) for n > 0 when the cursor stands on a segment that does not hold n.
  bool ReadableAcross(uint32_t n) const;
  // Finds delim in the readable data; returns the distance from the cursor to the end
  // of the match, or false.
  bool Find(base::ByteView delim, uint32_t& length) const;

  TcpStream* stream_;
};

}  // namespace nb::tcp
