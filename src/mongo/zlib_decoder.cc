#include "mongo/zlib_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nb::mongo {
namespace {

constexpr unsigned kMaxCodeBits = 15;
// Index bits of the tables: codes longer than this are decoded bit by bit
// (they are the rare symbols, so that is rarely needed).
constexpr unsigned kLitLenIndexBits = 10;
constexpr unsigned kDistIndexBits = 8;
constexpr unsigned kCodeLenIndexBits = 7;  // code-length codes are at most 7 bits

// A table entry: bits 0-4 the code's length in bits, bit 5 end of block, bit
// 6 a code no valid stream uses, bit 7 a code longer than the table's index,
// bits 8-12 the number of extra bits that follow it, bits 16-30 its value (a
// length or distance base, a code-length symbol), and bit 31 a literal, whose
// byte is in bits 16-23.
constexpr uint32_t kEndOfBlock = 0x20;
constexpr uint32_t kInvalid = 0x40;
constexpr uint32_t kLong = 0x80;
constexpr uint32_t kLiteral = 0x80000000;
constexpr uint32_t MakeEntry(uint32_t flags, uint32_t bits, uint32_t extra, uint32_t value) {
  return value << 16 | extra << 8 | flags | bits;
}
constexpr unsigned Bits(uint32_t e) { return e & 31; }
constexpr unsigned Extra(uint32_t e) { return (e >> 8) & 31; }
constexpr unsigned Value(uint32_t e) { return (e >> 16) & 0x7fff; }
constexpr bool IsLiteral(uint32_t e) { return static_cast<int32_t>(e) < 0; }

constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Symbols 286 and 287 exist only in the fixed code, which no valid stream uses.
uint32_t LitLenEntry(unsigned sym, unsigned bits) {
  if (sym < 256) return kLiteral | MakeEntry(0, bits, 0, sym);
  if (sym == 256) return MakeEntry(kEndOfBlock, bits, 0, 0);
  if (sym < 286) return MakeEntry(0, bits, kLengthExtra[sym - 257], kLengthBase[sym - 257]);
  return MakeEntry(kInvalid, bits, 0, 0);
}
// Distances 30 and 31 likewise.
uint32_t DistEntry(unsigned sym, unsigned bits) {
  if (sym < 30) return MakeEntry(0, bits, kDistExtra[sym], kDistBase[sym]);
  return MakeEntry(kInvalid, bits, 0, 0);
}
uint32_t CodeLenEntry(unsigned sym, unsigned bits) { return MakeEntry(0, bits, 0, sym); }

using EntryFn = uint32_t (*)(unsigned sym, unsigned bits);

// A canonical prefix code: a table indexed by the next input bits under
// `mask` (up to kIndexBits of them, the first bit read the lowest), and the
// symbols in code order with the number of codes of each length, for codes
// longer than the index.
template <unsigned kIndexBits, unsigned kSymbols>
struct Code {
  std::array<uint32_t, 1u << kIndexBits> table;
  uint32_t mask;  // of the index bits
  std::array<uint16_t, kMaxCodeBits + 1> count;
  std::array<uint16_t, kSymbols> sorted;
  EntryFn entry;
};

// The bits of each 10-bit value in reverse order.
constexpr std::array<uint16_t, 1024> kReversed10 = [] {
  std::array<uint16_t, 1024> r{};
  for (unsigned v = 0; v < 1024; ++v) {
    for (unsigned i = 0; i < 10; ++i) r[v] |= ((v >> i) & 1) << (9 - i);
  }
  return r;
}();
// A code of `bits` bits (at most 10) as it is read from the input, first bit
// lowest.
inline uint32_t Reversed(uint32_t code, unsigned bits) { return kReversed10[code] >> (10 - bits); }

// Builds a code from the lengths of its `n` symbols. Which sets of lengths
// make a code is decided as zlib decides it: never an over-subscribed set; an
// incomplete set only for literal/length and distance codes whose one code is
// a single bit; and no codes at all only for distances (zlib accepts such a
// set of code-length codes too, but then reads every length as 0 and refuses
// the block for its missing end-of-block code, so refusing it here is the
// same verdict). Table entries no code reaches are kInvalid.
template <unsigned kIndexBits, unsigned kSymbols>
bool Build(Code<kIndexBits, kSymbols>& c, const uint8_t* lens, unsigned n, EntryFn entry,
           bool code_lengths) {
  std::array<uint16_t, kMaxCodeBits + 1> count{};
  for (unsigned s = 0; s < n; ++s) ++count[lens[s]];
  count[0] = 0;
  int left = 1;
  unsigned max = 0;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    left = left * 2 - count[len];
    if (left < 0) return false;  // over-subscribed
    if (count[len] != 0) max = len;
  }
  c.entry = entry;
  c.count = count;
  if (max == 0) {
    if (code_lengths) return false;
    c.mask = 0;
    c.table[0] = MakeEntry(kInvalid, 0, 0, 0);
    return true;
  }
  if (left > 0 && (code_lengths || max != 1)) return false;  // incomplete

  std::array<uint16_t, kMaxCodeBits + 2> next{};
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) next[len + 1] = next[len] + count[len];
  for (unsigned s = 0; s < n; ++s) {
    if (lens[s] != 0) c.sorted[next[lens[s]]++] = static_cast<uint16_t>(s);
  }

  // The table for codes of up to `len` bits is doubled (each entry then
  // stands for both values of the new bit) before the codes of `len` bits
  // take their one entry each.
  const unsigned index_bits = std::min(max, kIndexBits);
  uint32_t* t = c.table.data();
  t[0] = MakeEntry(kInvalid, 0, 0, 0);
  size_t size = 1;
  unsigned k = 0;
  uint32_t code = 0;  // the next canonical code
  for (unsigned len = 1; len <= index_bits; ++len, code *= 2) {
    std::memcpy(t + size, t, size * sizeof(uint32_t));
    size *= 2;
    for (unsigned j = 0; j < count[len]; ++j) t[Reversed(code++, len)] = entry(c.sorted[k++], len);
  }
  for (unsigned len = index_bits + 1; len <= max; ++len, code *= 2) {
    for (unsigned j = 0; j < count[len]; ++j, ++code) {
      t[Reversed(code >> (len - index_bits), index_bits)] = MakeEntry(kLong, 0, 0, 0);
    }
  }
  c.mask = (1u << index_bits) - 1;
  return true;
}

// Input bits, lowest first, read 8 bytes at a time while they last. Past the
// input's end it reads zero bytes and counts them, so that a stream needing
// bits it does not have is refused once a block or the trailer ends.
class BitReader {
 public:
  explicit BitReader(base::ByteView in) : start_(in.data()), p_(in.data()), end_(p_ + in.size()) {}

  // Leaves at least 56 bits in the buffer. Bits above them are those of the
  // next input bytes (or zero), so loading those bytes again changes nothing.
  void Refill() {
    if (end_ - p_ >= 8) {
      buf_ |= base::LoadLE64(p_) << n_;
      p_ += (63 - n_) >> 3;
      n_ |= 56;
      return;
    }
    while (n_ <= 56) {
      uint64_t b = 0;
      if (p_ < end_) {
        b = *p_++;
      } else {
        ++missing_;
      }
      buf_ |= b << n_;
      n_ += 8;
    }
  }
  uint32_t Peek(unsigned k) const { return static_cast<uint32_t>(buf_ & ((uint64_t{1} << k) - 1)); }
  void Drop(unsigned k) {
    buf_ >>= k;
    n_ -= k;
  }
  uint64_t Buffer() const { return buf_; }
  unsigned Available() const { return n_; }
  void ToByteBoundary() { Drop(n_ & 7); }
  // Whether more bits were taken than the input holds.
  bool Overran() const { return missing_ * 8 > n_; }
  // Bytes of input taken so far (at a byte boundary).
  size_t Consumed() const { return static_cast<size_t>(p_ - start_) + missing_ - n_ / 8; }
  // Starts over at byte `pos` of the input with nothing buffered.
  void Seek(size_t pos) {
    p_ = start_ + pos;
    buf_ = 0;
    n_ = 0;
    missing_ = 0;
  }

 private:
  const uint8_t* start_;
  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t buf_ = 0;
  unsigned n_ = 0;
  size_t missing_ = 0;
};

// Decodes a code longer than the table's index, one bit at a time from its
// first bit; the code is complete (incomplete ones are a single bit long), so
// some length matches.
template <unsigned kIndexBits, unsigned kSymbols>
uint32_t DecodeLong(const Code<kIndexBits, kSymbols>& c, uint64_t bits) {
  int code = 0;
  int first = 0;
  int index = 0;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    code |= static_cast<int>((bits >> (len - 1)) & 1);
    const int count = c.count[len];
    if (code - count < first) return c.entry(c.sorted[index + (code - first)], len);
    index += count;
    first = (first + count) * 2;
    code *= 2;
  }
  return MakeEntry(kInvalid, 0, 0, 0);
}

// Decodes the next symbol (the buffer holds enough bits); `mask` is the
// code's, held where stores to the output do not make it reread.
template <unsigned kIndexBits, unsigned kSymbols>
inline uint32_t DecodeSymbol(const Code<kIndexBits, kSymbols>& c, uint32_t mask, BitReader& br) {
  uint32_t e = c.table[br.Buffer() & mask];
  if ((e & kLong) != 0) e = DecodeLong(c, br.Buffer());
  br.Drop(Bits(e));
  return e;
}

using LitLenCode = Code<kLitLenIndexBits, 288>;
using DistCode = Code<kDistIndexBits, 32>;
using CodeLenCode = Code<kCodeLenIndexBits, 19>;

struct FixedCodes {
  LitLenCode litlen;
  DistCode dist;
  FixedCodes() {
    std::array<uint8_t, 288> lens{};
    std::fill(lens.begin(), lens.begin() + 144, 8);
    std::fill(lens.begin() + 144, lens.begin() + 256, 9);
    std::fill(lens.begin() + 256, lens.begin() + 280, 7);
    std::fill(lens.begin() + 280, lens.end(), 8);
    Build(litlen, lens.data(), 288, LitLenEntry, false);
    lens.fill(5);
    Build(dist, lens.data(), 32, DistEntry, false);
  }
};

// Reads a dynamic block's header and builds its two codes.
bool ReadDynamicCodes(BitReader& br, LitLenCode& litlen, DistCode& dist) {
  static constexpr std::array<uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
  br.Refill();
  const unsigned nlen = br.Peek(5) + 257;
  br.Drop(5);
  const unsigned ndist = br.Peek(5) + 1;
  br.Drop(5);
  const unsigned ncode = br.Peek(4) + 4;
  br.Drop(4);
  if (nlen > 286 || ndist > 30) return false;
  std::array<uint8_t, 19> code_lens{};
  for (unsigned i = 0; i < ncode; ++i) {
    if (br.Available() < 3) br.Refill();
    code_lens[kOrder[i]] = static_cast<uint8_t>(br.Peek(3));
    br.Drop(3);
  }
  CodeLenCode cl;
  if (!Build(cl, code_lens.data(), 19, CodeLenEntry, true)) return false;

  std::array<uint8_t, 286 + 30> lens;
  const unsigned total = nlen + ndist;
  unsigned have = 0;
  while (have < total) {
    if (br.Available() < 14) br.Refill();  // a 7-bit code and 7 repeat bits
    // A complete code of at most 7 bits: every entry is a symbol.
    const uint32_t e = cl.table[br.Buffer() & cl.mask];
    br.Drop(Bits(e));
    const unsigned sym = Value(e);
    if (sym < 16) {
      lens[have++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t len = 0;
    unsigned repeat;
    if (sym == 16) {
      if (have == 0) return false;  // nothing to repeat
      len = lens[have - 1];
      repeat = 3 + br.Peek(2);
      br.Drop(2);
    } else if (sym == 17) {
      repeat = 3 + br.Peek(3);
      br.Drop(3);
    } else {
      repeat = 11 + br.Peek(7);
      br.Drop(7);
    }
    if (have + repeat > total) return false;
    std::memset(lens.data() + have, len, repeat);
    have += repeat;
  }
  if (lens[256] == 0) return false;  // no end-of-block code
  return Build(litlen, lens.data(), nlen, LitLenEntry, false) &&
         Build(dist, lens.data() + nlen, ndist, DistEntry, false);
}

// Copies `len` bytes from `dist` bytes back; the output has room for them.
inline void CopyMatch(uint8_t* o, size_t dist, size_t len, const uint8_t* out_end) {
  const uint8_t* src = o - dist;
  if (dist >= 8 && static_cast<size_t>(out_end - o) >= len + 8) {
    // Whole words, each read from bytes already written; up to 7 bytes past
    // the match are written and later overwritten.
    for (size_t i = 0; i < len; i += 8) std::memcpy(o + i, src + i, 8);
  } else if (dist == 1) {
    std::memset(o, *src, len);
  } else {
    for (size_t i = 0; i < len; ++i) o[i] = src[i];
  }
}

// Decodes one block's symbols into out[pos...].
bool DecodeBlock(BitReader& reader, const LitLenCode& litlen, const DistCode& dist,
                 std::span<uint8_t> out, size_t& pos) {
  // A copy the output's bytes cannot alias, so it stays in registers.
  BitReader br = reader;
  uint8_t* const begin = out.data();
  uint8_t* const end = begin + out.size();
  uint8_t* o = begin + pos;
  const uint32_t lmask = litlen.mask;
  const uint32_t dmask = dist.mask;
  for (;;) {
    // A literal/length code takes at most 15 bits and 5 extra bits, a
    // distance code 15 and 13 extra bits.
    if (br.Available() < 20) br.Refill();
    uint32_t e = litlen.table[br.Buffer() & lmask];
    if (!IsLiteral(e) && (e & kLong) != 0) e = DecodeLong(litlen, br.Buffer());
    br.Drop(Bits(e));
    if (IsLiteral(e)) {
      if (o == end) return false;
      *o++ = static_cast<uint8_t>(e >> 16);
      continue;
    }
    if ((e & (kEndOfBlock | kInvalid)) != 0) {
      if ((e & kInvalid) != 0) return false;
      break;
    }
    const size_t len = Value(e) + br.Peek(Extra(e));
    br.Drop(Extra(e));
    if (br.Available() < 28) br.Refill();
    const uint32_t d = DecodeSymbol(dist, dmask, br);
    if ((d & kInvalid) != 0) return false;
    const size_t distance = Value(d) + br.Peek(Extra(d));
    br.Drop(Extra(d));
    if (distance > static_cast<size_t>(o - begin)) return false;  // before the output's start
    if (len > static_cast<size_t>(end - o)) return false;
    CopyMatch(o, distance, len, end);
    o += len;
  }
  reader = br;
  pos = static_cast<size_t>(o - begin);
  return true;
}

// A stored block: its length and complement, then the bytes as they are.
bool CopyStored(BitReader& br, base::ByteView in, std::span<uint8_t> out, size_t& pos) {
  br.ToByteBoundary();
  if (br.Available() < 32) br.Refill();
  const uint32_t len = br.Peek(16);
  const uint32_t complement = br.Peek(32) >> 16;
  br.Drop(32);
  if (len != (~complement & 0xffff)) return false;
  const size_t at = br.Consumed();
  if (br.Overran() || len > in.size() - at || len > out.size() - pos) return false;
  std::memcpy(out.data() + pos, in.data() + at, len);
  pos += len;
  br.Seek(at + len);
  return true;
}

// The Adler-32 of `data` (from its initial value 1), 16 bytes per step where
// SSE2 is there: the two sums of a run of whole 16-byte steps are
//   a' = a + sum b[j],  b' = b + k*a + sum (k - j) b[j]   (k bytes, j from 0)
// where (k - j) = 16*(steps after j's) + (16 - j's place in its step).
uint32_t Adler32(const uint8_t* p, size_t n) {
#if defined(__SSE2__)
  constexpr uint32_t kMod = 65521;
  constexpr size_t kRun = 5552 / 16 * 16;  // no 32-bit sum can overflow before the modulo
  uint64_t a = 1;
  uint64_t b = 0;
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights_lo = _mm_set_epi16(9, 10, 11, 12, 13, 14, 15, 16);
  const __m128i weights_hi = _mm_set_epi16(1, 2, 3, 4, 5, 6, 7, 8);
  auto sum = [](__m128i v) {
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    return uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
  };
  while (n >= 16) {
    const size_t k = std::min(n, kRun) & ~size_t{15};
    __m128i bytes = zero;     // sums of the bytes so far
    __m128i earlier = zero;   // sum over steps of the byte sums before each
    __m128i weighted = zero;  // sum of (16 - place) * byte
    for (size_t i = 0; i < k; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      earlier = _mm_add_epi32(earlier, bytes);
      bytes = _mm_add_epi32(bytes, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights_lo));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights_hi));
    }
    b = (b + k * a + 16 * sum(earlier) + sum(weighted)) % kMod;
    a = (a + sum(bytes)) % kMod;
    p += k;
    n -= k;
  }
  for (size_t i = 0; i < n; ++i) {
    a += p[i];
    b += a;
  }
  return static_cast<uint32_t>((b % kMod) << 16 | (a % kMod));
#else
  return static_cast<uint32_t>(adler32(1, p, static_cast<uInt>(n)));
#endif
}

}  // namespace

std::optional<size_t> DecodeZlib(base::ByteView in, std::span<uint8_t> out) {
  // The header: check bits, deflate with at most a 32 KB window, no preset
  // dictionary.
  if (in.size() < 2) return std::nullopt;
  const unsigned cmf = in[0];
  const unsigned flg = in[1];
  if ((cmf * 256 + flg) % 31 != 0 || (cmf & 15) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0)
    return std::nullopt;

  static const FixedCodes fixed;
  BitReader br(in.subspan(2));
  size_t pos = 0;
  bool last = false;
  while (!last) {
    br.Refill();
    last = br.Peek(1) != 0;
    const unsigned type = br.Peek(3) >> 1;
    br.Drop(3);
    bool ok = false;
    if (type == 0) {
      ok = CopyStored(br, in.subspan(2), out, pos);
    } else if (type == 1) {
      ok = DecodeBlock(br, fixed.litlen, fixed.dist, out, pos);
    } else if (type == 2) {
      LitLenCode litlen;
      DistCode dist;
      ok = ReadDynamicCodes(br, litlen, dist) && DecodeBlock(br, litlen, dist, out, pos);
    }
    if (!ok || br.Overran()) return std::nullopt;
  }

  // The trailer: the output's Adler-32, most significant byte first.
  br.ToByteBoundary();
  if (br.Available() < 32) br.Refill();
  const uint32_t sent = __builtin_bswap32(br.Peek(32));
  br.Drop(32);
  if (br.Overran()) return std::nullopt;
  if (Adler32(out.data(), pos) != sent) return std::nullopt;
  return pos;
}

}  // namespace nb::mongo
