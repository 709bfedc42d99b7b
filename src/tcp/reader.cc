/*
 * Reads a TcpStream through a cursor made of a segment index and an offset. Readable data is the
 * run that starts at the cursor, in which each segment continues the previous one and carries the
 * cursor segment's acknowledgement number. Take walks that run, copying or only counting, and
 * underlies Read, Seek and ReadMultiBytes, while Find scans the run for a delimiter. The calls
 * that move the cursor leave it in place when the data falls short, and TrimAndSave drops the
 * segments before it.
 */
#include "tcp/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/internal_error.h"

namespace nb::tcp {

// ix equal to Count with offset 0 is accepted as the position just past the last segment.
void TcpStream::ValidateStream(uint32_t ix, uint32_t offset) const {
  if (ix == Count() && offset == 0) return;
  if (ix >= Count()) {
    throw base::InternalError(
        fmt::format("validateStream ix={} > len(packets)={} ; ofs={}", ix, Count(), offset));
  }
  if (offset > packets[ix].Len()) {
    throw base::InternalError(
        fmt::format("validateStream ix={} len(packets)={} ; ofs={} > len(payload)={}", ix, Count(),
                    offset, packets[ix].Len()));
  }
}

// end moves only when bytes are taken, so it names the last byte read. With two 10-byte segments,
// from {0,5} and n 10 take 5 bytes from each and end at {1,5}. A null dst only counts.
uint32_t TcpReader::Take(Pos from, uint32_t n, uint8_t* dst, Pos& end) const {
  const std::vector<Segment>& ps = stream_->packets;
  const uint32_t cnt = stream_->Count();
  end = from;
  if (from.ix >= cnt) return 0;
  const uint32_t ack = ps[from.ix].pkt.AckSeq;
  uint32_t i = from.ix;
  uint32_t off = from.offset;
  uint32_t taken = 0;
  for (;;) {
    const uint32_t len = ps[i].Len();
    // An offset past the segment's length takes nothing instead of wrapping the subtraction.
    const uint32_t k = std::min(off < len ? len - off : 0, n - taken);
    if (dst != nullptr && k > 0) std::memcpy(dst + taken, ps[i].pkt.Payload.data() + off, k);
    taken += k;
    off += k;
    if (k > 0) end = {i, off};
    if (taken == n) break;
    if (i + 1 >= cnt || !stream_->Continues(i) || ps[i + 1].pkt.AckSeq != ack) break;
    ++i;
    off = 0;
  }
  return taken;
}

ReadResult TcpReader::Read(std::span<uint8_t> dst) {
  if (dst.empty()) return {0, false};
  if (dst.size() > std::numeric_limits<uint32_t>::max()) return {0, true};
  const uint32_t n = static_cast<uint32_t>(dst.size());
  // Most reads (a message header) lie within the cursor's segment.
  if (const base::ByteView in = ReadInPlace(n); !in.empty()) {
    std::memcpy(dst.data(), in.data(), n);
    return {n, false};
  }
  Pos end;
  uint32_t got = Take({ix, offset}, n, dst.data(), end);
  // A short read leaves the cursor where it was, so the caller can retry once more data arrives.
  if (got < n) return {got, true};
  ix = end.ix;
  offset = end.offset;
  return {n, false};
}

bool TcpReader::ReadByte(uint8_t& out) {
  const uint32_t cnt = stream_->Count();
  if (ix >= cnt) return false;
  uint32_t i = ix;
  uint32_t off = offset;
  // Crosses into the next segment only if it continues this one and holds data; unlike Take, this
  // path does not compare acknowledgement numbers.
  if (off >= stream_->packets[i].Len()) {
    if (i + 1 >= cnt || !stream_->Continues(i)) return false;
    ++i;
    off = 0;
    if (stream_->packets[i].Len() == 0) return false;
  }
  out = stream_->packets[i].pkt.Payload[off];
  ix = i;
  offset = off + 1;
  return true;
}

bool TcpReader::Find(base::ByteView delim, uint32_t& length) const {
  // The readable data as a run of spans, from the cursor to the first gap.
  std::vector<base::ByteView> spans;
  const uint32_t cnt = stream_->Count();
  if (ix >= cnt) return false;
  const uint32_t ack = stream_->packets[ix].pkt.AckSeq;
  base::ByteView first = stream_->packets[ix].pkt.Payload;
  spans.push_back(offset < first.size() ? first.subspan(offset) : base::ByteView());
  for (uint32_t i = ix;
       i + 1 < cnt && stream_->Continues(i) && stream_->packets[i + 1].pkt.AckSeq == ack; ++i) {
    spans.push_back(stream_->packets[i + 1].pkt.Payload);
  }
  // Positions are (span, byte) pairs; `global` counts bytes from the cursor.
  auto advance = [&](size_t& s, size_t& p) {
    ++p;
    while (s < spans.size() && p >= spans[s].size()) {
      ++s;
      p = 0;
    }
  };
  size_t s = 0;
  size_t p = 0;
  // When the cursor sits at the end of its segment, p starts at -1, so advance wraps it to 0 and
  // moves on to the first span with data.
  if (spans[0].empty()) {
    p = static_cast<size_t>(-1);
    advance(s, p);
  }
  uint64_t global = 0;
  for (; s < spans.size(); advance(s, p), ++global) {
    if (spans[s][p] != delim[0]) continue;
    size_t ms = s;
    size_t mp = p;
    size_t k = 1;
    for (; k < delim.size(); ++k) {
      advance(ms, mp);
      if (ms >= spans.size()) return false;  // the match would run past the readable data
      if (spans[ms][mp] != delim[k]) break;
    }
    if (k == delim.size()) {
      // length covers the bytes before the match plus the delimiter itself: a match starting 2
      // bytes after the cursor with a 2-byte delimiter gives 4.
      uint64_t total = global + delim.size();
      if (total > std::numeric_limits<uint32_t>::max()) return false;
      length = static_cast<uint32_t>(total);
      return true;
    }
  }
  return false;
}

bool TcpReader::ReadBytes(uint8_t delim, std::vector<uint8_t>& out) {
  return ReadMultiBytes(base::ByteView(&delim, 1), out);
}

bool TcpReader::ReadMultiBytes(base::ByteView delim, std::vector<uint8_t>& out) {
  out.clear();
  // An empty delimiter matches at once and reads nothing.
  if (delim.empty()) return true;
  uint32_t length = 0;
  if (!Find(delim, length)) return false;
  out.resize(length);
  Pos end;
  Take({ix, offset}, length, out.data(), end);
  ix = end.ix;
  offset = end.offset;
  return true;
}

ReadResult TcpReader::Seek(int64_t off, int whence) {
  if ((whence != 0 && whence != 1) || off < 0) return {0, true};
  const Pos start = whence == 0 ? Pos{0, 0} : Pos{ix, offset};
  const uint32_t want =
      static_cast<uint32_t>(std::min<int64_t>(off, std::numeric_limits<uint32_t>::max()));
  Pos end;
  uint32_t got = Take(start, want, nullptr, end);
  // A short seek, or an offset beyond 32 bits, reports failure. A seek from the start then resets
  // the cursor to 0,0, while one from the cursor leaves it where it was.
  if (got < want || off > std::numeric_limits<uint32_t>::max()) {
    if (whence == 0) ix = offset = 0;
    return {got, true};
  }
  ix = end.ix;
  offset = end.offset;
  return {want, false};
}

PayloadStatsResult TcpReader::PayloadStats() const {
  const uint32_t cnt = stream_->Count();
  if (ix >= cnt) return {};
  const std::vector<Segment>& ps = stream_->packets;
  const uint32_t len = ps[ix].Len();
  const uint32_t unread = offset < len ? len - offset : 0;
  PayloadStatsResult r;
  // A fully read cursor segment is not counted: with 3 segments, ix 0 and offset equal to the
  // first segment's length, total_segments is 2 and readable_segments starts at 0.
  r.total_segments = cnt - ix - (unread == 0 ? 1 : 0);
  r.readable_segments = unread > 0 ? 1 : 0;
  r.readable_bytes = unread;
  const uint32_t ack = ps[ix].pkt.AckSeq;
  for (uint32_t i = ix; i + 1 < cnt && stream_->Continues(i) && ps[i + 1].pkt.AckSeq == ack; ++i) {
    ++r.readable_segments;
    r.readable_bytes += ps[i + 1].Len();
  }
  return r;
}

bool TcpReader::ReadableAcross(uint32_t n) const {
  const uint32_t cnt = stream_->Count();
  const std::vector<Segment>& ps = stream_->packets;
  const uint32_t len = ps[ix].Len();
  // Counts in 64 bits so that adding segment lengths cannot wrap before reaching n.
  uint64_t have = offset < len ? len - offset : 0;
  const uint32_t ack = ps[ix].pkt.AckSeq;
  for (uint32_t i = ix; have < n; ++i) {
    if (i + 1 >= cnt || !stream_->Continues(i) || ps[i + 1].pkt.AckSeq != ack) return false;
    have += ps[i + 1].Len();
  }
  return true;
}

// Only ix is rebased to 0; offset is kept because it still points into the same segment.
Offset TcpReader::TrimAndSave() {
  if (ix > 0) {
    std::vector<Segment>& ps = stream_->packets;
    ps.erase(ps.begin(), ps.begin() + std::min<size_t>(ix, ps.size()));
    ix = 0;
  }
  return {ix, offset};
}

std::string TcpReader::GetOrigin() const {
  return stream_->Empty() ? std::string() : stream_->packets.front().pkt.GetSrc();
}

}  // namespace nb::tcp
