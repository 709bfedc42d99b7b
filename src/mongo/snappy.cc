/*
 * Decodes the Snappy raw block format into a caller-sized buffer. First the varint length preamble
 * is read and checked against the most the remaining input could expand to. Then literal and copy
 * elements are replayed into the output, with bounds checked at each step. Any violation returns
 * kSnappyCorrupt.
 */
#include "mongo/snappy.h"

#include <cstring>

namespace nb::mongo {
namespace {

// The best ratio the format allows is a 3-byte copy element producing 64
// bytes; anything announcing more than this cannot fill its output.
constexpr uint64_t kMaxExpansion = 22;

// Reads the varint preamble; `used` is the number of bytes it took.
bool ReadPreamble(base::ByteView src, uint32_t& value, size_t& used) {
  uint64_t v = 0;
  // At most five bytes, since 5×7 = 35 bits cover a 32-bit length. Running out of input, or a
  // fifth byte that still has its continuation bit set, is rejected.
  for (size_t i = 0; i < src.size() && i < 5; ++i) {
    uint8_t b = src[i];
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // Five bytes can encode up to 35 bits, so a value above 32 bits is refused here rather than
      // truncated.
      if (v > 0xffffffffu) return false;
      value = static_cast<uint32_t>(v);
      used = i + 1;
      return true;
    }
  }
  return false;
}

// The preamble, checked against what the rest of `src` could expand to.
bool ReadLength(base::ByteView src, uint32_t& len, size_t& used) {
  // Example: a 1-byte preamble followed by 2 bytes of body may announce at most 22×2 = 44 bytes.
  // An empty body allows only 0. This caps what SnappyDecode allocates.
  return ReadPreamble(src, len, used) && len <= kMaxExpansion * (src.size() - used);
}

}  // namespace

base::Result<uint32_t> SnappyDecodedLength(base::ByteView src) {
  uint32_t len = 0;
  size_t used = 0;
  if (!ReadLength(src, len, used)) return base::Result<uint32_t>::Error(kSnappyCorrupt);
  return len;
}

base::Result<std::vector<uint8_t>> SnappyDecode(base::ByteView src) {
  auto announced = SnappyDecodedLength(src);
  if (!announced) return announced.status();
  std::vector<uint8_t> out(*announced);
  if (auto st = SnappyDecodeInto(src, out); !st.ok()) return st;
  return out;
}

base::Status SnappyDecodeInto(base::ByteView src, std::span<uint8_t> out) {
  using R = base::Status;
  uint32_t announced = 0;
  size_t used = 0;
  if (!ReadLength(src, announced, used) || announced != out.size()) return R::Error(kSnappyCorrupt);

  const uint8_t* s = src.data() + used;
  const uint8_t* const s_end = src.data() + src.size();
  uint8_t* const d_begin = out.data();
  uint8_t* d = d_begin;
  uint8_t* const d_end = d_begin + out.size();

  while (s < s_end) {
    const uint8_t tag = *s++;
    size_t length = 0;
    size_t offset = 0;
    switch (tag & 3) {
      case 0: {  // literal
        size_t n = tag >> 2;
        if (n >= 60) {
          // Tag values 60 to 63 mean 1 to 4 length bytes follow, holding the length minus one.
          size_t extra = n - 59;  // 1..4 little-endian bytes follow
          if (static_cast<size_t>(s_end - s) < extra) return R::Error(kSnappyCorrupt);
          n = 0;
          for (size_t i = 0; i < extra; ++i) n |= size_t{s[i]} << (8 * i);
          s += extra;
        }
        // Stored lengths are one less than the real length, so 0 means a 1-byte literal.
        length = n + 1;
        if (static_cast<size_t>(s_end - s) < length || static_cast<size_t>(d_end - d) < length)
          return R::Error(kSnappyCorrupt);
        std::memcpy(d, s, length);
        s += length;
        d += length;
        continue;
      }
      case 1:
        if (s_end - s < 1) return R::Error(kSnappyCorrupt);
        // A 1-byte-offset copy has length 4 to 11 and an 11-bit offset: the tag's top 3 bits are
        // the offset's high bits, and the next byte gives the low 8.
        length = 4 + ((tag >> 2) & 7);
        offset = size_t{static_cast<uint8_t>(tag >> 5)} << 8 | s[0];
        s += 1;
        break;
      case 2:
        if (s_end - s < 2) return R::Error(kSnappyCorrupt);
        length = 1 + (tag >> 2);
        offset = base::LoadLE16(s);
        s += 2;
        break;
      default:
        if (s_end - s < 4) return R::Error(kSnappyCorrupt);
        length = 1 + (tag >> 2);
        offset = base::LoadLE32(s);
        s += 4;
        break;
    }
    const size_t written = static_cast<size_t>(d - d_begin);
    // Offset 0 would copy from the cursor itself, and an offset past `written` would read before
    // the output. The length must also fit what is left of the output.
    if (offset == 0 || offset > written || length > static_cast<size_t>(d_end - d))
      return R::Error(kSnappyCorrupt);
    const uint8_t* from = d - offset;
    // Example: after "ab", offset 2 with length 6 must give "ababab". memcpy on overlapping ranges
    // is undefined, so that case uses the byte loop.
    if (offset >= length) {
      std::memcpy(d, from, length);
    } else {
      // Overlapping copy: bytes repeat a pattern, so copy forward one by one.
      for (size_t i = 0; i < length; ++i) d[i] = from[i];
    }
    d += length;
  }
  // The elements must fill exactly the announced length; a short stream is corrupt.
  if (d != d_end) return R::Error(kSnappyCorrupt);
  return R::Ok();
}

}  // namespace nb::mongo
