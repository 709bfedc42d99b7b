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

// A table entry: bits 0-5 the bits a symbol takes (its code and the extra
// bits after it), bits 8-13 its code's length, bit 7 a symbol the fast path
// does not take as it is (a code longer than the table's index, end of block,
// a code no valid stream uses), bit 14 end of block, bit 15 invalid, bits
// 16-30 its value (a length or distance base, a code-length symbol), and bit
// 31 a literal, whose byte is in bits 16-23. A symbol's entry is its entry
// without a code (kLitLenSymbols...) plus kPerCodeBit per bit of its code.
// Where bit 7 is clear, the low byte is the bits taken (BitReader::DropFast).
constexpr uint32_t kSlow = 0x80;
constexpr uint32_t kEndOfBlock = 0x4000;
constexpr uint32_t kInvalid = 0x8000;
constexpr uint32_t kLiteral = 0x80000000;
constexpr uint32_t kPerCodeBit = 0x101;
constexpr uint32_t kLongCode = kSlow;  // look the code up bit by bit
constexpr unsigned Taken(uint32_t e) { return e & 63; }
constexpr unsigned CodeBits(uint32_t e) { return (e >> 8) & 63; }
constexpr unsigned Value(uint32_t e) { return e >> 16; }  // not of a literal
constexpr bool IsLongCode(uint32_t e) {
  return (e & (kSlow | kEndOfBlock | kInvalid | 0x3f00)) == kLongCode;
}
constexpr bool IsLiteral(uint32_t e) { return static_cast<int32_t>(e) < 0; }
constexpr uint8_t LiteralByte(uint32_t e) { return static_cast<uint8_t>(e >> 16); }
// Masks of the lowest 0-63 bits.
constexpr std::array<uint64_t, 64> kLowBits = [] {
  std::array<uint64_t, 64> m{};
  for (unsigned i = 0; i < 64; ++i) m[i] = (uint64_t{1} << i) - 1;
  return m;
}();
// The extra bits after the code of entry `e` at the start of `bits`.
inline unsigned ExtraBits(uint32_t e, uint64_t bits) {
  return static_cast<unsigned>((bits & kLowBits[Taken(e)]) >> CodeBits(e));
}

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
constexpr std::array<uint32_t, 288> kLitLenSymbols = [] {
  std::array<uint32_t, 288> t{};
  for (unsigned s = 0; s < 288; ++s) {
    if (s < 256) {
      t[s] = kLiteral | s << 16;
    } else if (s == 256) {
      t[s] = kSlow | kEndOfBlock;
    } else if (s < 286) {
      t[s] = uint32_t{kLengthBase[s - 257]} << 16 | kLengthExtra[s - 257];
    } else {
      t[s] = kSlow | kInvalid;
    }
  }
  return t;
}();
// Distances 30 and 31 likewise.
constexpr std::array<uint32_t, 32> kDistSymbols = [] {
  std::array<uint32_t, 32> t{};
  for (unsigned s = 0; s < 32; ++s) {
    t[s] = s < 30 ? uint32_t{kDistBase[s]} << 16 | kDistExtra[s] : kSlow | kInvalid;
  }
  return t;
}();
// Code-length symbols 16-18 repeat, with 2, 3 and 7 extra bits.
constexpr std::array<uint32_t, 19> kCodeLenSymbols = [] {
  std::array<uint32_t, 19> t{};
  for (unsigned s = 0; s < 19; ++s) t[s] = s << 16 | (s == 16 ? 2 : s == 17 ? 3 : s == 18 ? 7 : 0);
  return t;
}();

// A canonical prefix code: a table indexed by the next kIndexBits input bits
// (the first bit read the lowest; see Lookup), and the
// symbols of each code length in code order (symbol order), for codes longer
// than the index.
template <unsigned kIndexBits, unsigned kSymbols>
struct Code {
  static constexpr uint32_t kMask = (1u << kIndexBits) - 1;
  std::array<uint32_t, 1u << kIndexBits> table;
  std::array<uint16_t, kMaxCodeBits + 1> count;
  std::array<std::array<uint16_t, kSymbols>, kMaxCodeBits + 1> by_length;
  const uint32_t* symbols;  // entries without a code, by symbol
  // The first canonical code of kIndexBits + 1 bits, where codes longer than
  // the index have any.
  int first_long;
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

// Lists the symbols of a code by the lengths of its `n` symbols (those of
// length 0 too, unused).
template <unsigned kIndexBits, unsigned kSymbols>
void ListByLength(Code<kIndexBits, kSymbols>& c, const uint8_t* lens, unsigned n) {
  c.count.fill(0);
  for (unsigned s = 0; s < n; ++s)
    c.by_length[lens[s]][c.count[lens[s]]++] = static_cast<uint16_t>(s);
}

// Builds a code from its symbols listed by length. Which sets of lengths
// make a code is decided as zlib decides it: never an over-subscribed set; an
// incomplete set only for literal/length and distance codes whose one code is
// a single bit; and no codes at all only for distances (zlib accepts such a
// set of code-length codes too, but then reads every length as 0 and refuses
// the block for its missing end-of-block code, so refusing it here is the
// same verdict). Table entries no code reaches are invalid.
template <unsigned kIndexBits, unsigned kSymbols>
bool Build(Code<kIndexBits, kSymbols>& c, const uint32_t* symbols, bool code_lengths) {
  auto& count = c.count;
  const auto& by_length = c.by_length;
  count[0] = 0;
  int left = 1;
  unsigned max = 0;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    left = left * 2 - count[len];
    if (left < 0) return false;  // over-subscribed
    if (count[len] != 0) max = len;
  }
  c.symbols = symbols;
  if (max == 0) {
    if (code_lengths) return false;
    c.table.fill(kSlow | kInvalid);
    return true;
  }
  if (left > 0 && (code_lengths || max != 1)) return false;  // incomplete

  // The table for codes of up to `len` bits is doubled (each entry then
  // stands for both values of the new bit) before the codes of `len` bits
  // take their one entry each, and then up to the index's size.
  const unsigned index_bits = std::min(max, kIndexBits);
  uint32_t* t = c.table.data();
  t[0] = kSlow | kInvalid;
  size_t size = 1;
  uint32_t code = 0;  // the next canonical code of `len` bits
  for (unsigned len = 1; len <= index_bits; ++len) {
    code *= 2;
    std::memcpy(t + size, t, size * sizeof(uint32_t));
    size *= 2;
    const uint32_t bits = len * kPerCodeBit;
    for (unsigned j = 0; j < count[len]; ++j) {
      t[Reversed(code++, len)] = symbols[by_length[len][j]] + bits;
    }
  }
  c.first_long = static_cast<int>(code * 2);
  // The rest of the index's values begin longer codes (a code with any is
  // complete).
  if (max > index_bits) {
    for (; code < size; ++code) t[Reversed(code, index_bits)] = kLongCode;
  }
  for (; size < c.table.size(); size *= 2) std::memcpy(t + size, t, size * sizeof(uint32_t));
  return true;
}

// Input bits, lowest first, read 8 bytes at a time while they last. Past the
// input's end it reads zero bytes and counts them, so that a stream needing
// bits it does not have is refused once a block or the trailer ends.
class BitReader {
 public:
  explicit BitReader(base::ByteView in)
      : start_(in.data()),
        p_(in.data()),
        end_(p_ + in.size()),
        fast_end_(in.size() >= 8 ? end_ - 7 : start_) {}

  // Leaves at least 56 bits in the buffer. Bits above them are those of the
  // next input bytes (or zero), so loading those bytes again changes nothing.
  void Refill() {
    if (FarFromEnd()) {
      RefillFast();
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
  // Refill() where 8 or more input bytes are left. Only the lowest 8 bits
  // of the count need be right (see DropFast).
  void RefillFast() {
    buf_ |= base::LoadLE64(p_) << (n_ & 63);
    p_ += 7 - ((n_ >> 3) & 7);
    n_ |= 56;
  }
  // Drops the bits a table entry's symbol takes, its low byte (bit 7 clear):
  // subtracting the whole entry leaves the count's lowest 8 bits right and
  // the bits above them meaningless until Settle().
  void DropFast(uint32_t e) {
    buf_ >>= (e & 63);
    n_ -= e;
  }
  void Settle() { n_ &= 0xff; }
  // Available() between DropFast() and Settle().
  unsigned Available8() const { return n_ & 0xff; }
  // Whether 8 or more input bytes are left, for RefillFast().
  bool FarFromEnd() const { return p_ < fast_end_; }
  // RefillFast() where it can run, else Refill() with the count settled.
  void RefillAny() {
    if (FarFromEnd()) {
      RefillFast();
    } else {
      Settle();
      Refill();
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
  const uint8_t* fast_end_;  // 7 bytes before the end
  uint64_t buf_ = 0;
  unsigned n_ = 0;
  size_t missing_ = 0;
};

// Decodes a code longer than the table's index, one bit at a time after the
// index's bits (which begin no shorter code); the code is complete
// (incomplete ones are a single bit long), so some length matches.
template <unsigned kIndexBits, unsigned kSymbols>
uint32_t DecodeLong(const Code<kIndexBits, kSymbols>& c, uint64_t bits) {
  static_assert(kIndexBits <= 10);
  int code = kReversed10[bits & c.kMask] >> (10 - kIndexBits);  // first bit highest
  int first = c.first_long;
  for (unsigned len = kIndexBits + 1; len <= kMaxCodeBits; ++len) {
    code = code * 2 | static_cast<int>((bits >> (len - 1)) & 1);
    const int count = c.count[len];
    if (code - count < first) return c.symbols[c.by_length[len][code - first]] + len * kPerCodeBit;
    first = (first + count) * 2;
  }
  return kSlow | kInvalid;
}

// The entry of the next symbol (the buffer holds its code and extra bits).
template <unsigned kIndexBits, unsigned kSymbols>
inline uint32_t Lookup(const Code<kIndexBits, kSymbols>& c, uint64_t bits) {
  uint32_t e = c.table[bits & c.kMask];
  if (IsLongCode(e)) e = DecodeLong(c, bits);
  return e;
}

// The entry `e` of a length or distance code with its extra bits at the
// start of `bits` added to its value: it takes them with its code.
inline uint32_t WithExtraBits(uint32_t e, uint64_t bits) {
  return (Value(e) + ExtraBits(e, bits)) << 16 | Taken(e) * kPerCodeBit;
}

using LitLenCode = Code<kLitLenIndexBits, 288>;

// Gives each length code whose extra bits fit in the index with it one entry
// per value of those bits, holding the whole length, so that the length
// takes one lookup; the others keep their entry, marked kSlow, and their
// extra bits are read after. Those are codes of the length symbols after 264
// (the ones with extra bits), which come last among the codes of their
// length.
void ResolveLengths(LitLenCode& c) {
  uint32_t* t = c.table.data();
  uint32_t first = 0;  // the first canonical code of `len` bits
  for (unsigned len = 1; len <= kLitLenIndexBits; ++len) {
    first = (first + c.count[len - 1]) * 2;
    const auto& symbols = c.by_length[len];
    for (unsigned j = c.count[len]; j-- > 0 && symbols[j] > 264;) {
      const unsigned s = symbols[j];
      if (s > 285) continue;
      const unsigned extra = kLengthExtra[s - 257];
      if (extra == 0) continue;
      const bool fits = len + extra <= kLitLenIndexBits;
      const uint32_t e = c.symbols[s] + len * kPerCodeBit;
      const uint32_t whole = WithExtraBits(e, 0);
      for (uint32_t i = Reversed(first + j, len); i < c.table.size(); i += 1u << len) {
        t[i] = fits ? whole + (((i >> len) & ((1u << extra) - 1)) << 16) : e | kSlow;
      }
    }
  }
}
using DistCode = Code<kDistIndexBits, 32>;
using CodeLenCode = Code<kCodeLenIndexBits, 19>;

// A block's two codes, side by side so that the symbol loop reaches both
// tables from one address.
struct BlockCodes {
  LitLenCode litlen;
  DistCode dist;
};

BlockCodes FixedCodes() {
  BlockCodes c;
  std::array<uint8_t, 288> lens{};
  std::fill(lens.begin(), lens.begin() + 144, 8);
  std::fill(lens.begin() + 144, lens.begin() + 256, 9);
  std::fill(lens.begin() + 256, lens.begin() + 280, 7);
  std::fill(lens.begin() + 280, lens.end(), 8);
  ListByLength(c.litlen, lens.data(), 288);
  Build(c.litlen, kLitLenSymbols.data(), false);
  ResolveLengths(c.litlen);
  lens.fill(5);
  ListByLength(c.dist, lens.data(), 32);
  Build(c.dist, kDistSymbols.data(), false);
  return c;
}

// Reads a dynamic block's header and builds its two codes.
bool ReadDynamicCodes(BitReader& br, BlockCodes& codes) {
  LitLenCode& litlen = codes.litlen;
  DistCode& dist = codes.dist;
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
  ListByLength(cl, code_lens.data(), 19);
  if (!Build(cl, kCodeLenSymbols.data(), true)) return false;

  // The lengths of the literal/length code's symbols and then of the
  // distance code's, as one sequence (a run may cross from one to the
  // other), each symbol listed by its length as it is read. Room for a run
  // written in whole words past the last length.
  std::array<uint8_t, 286 + 30 + 8> lens;
  litlen.count.fill(0);
  dist.count.fill(0);
  auto list = [&](unsigned len, unsigned at) {
    if (at < nlen) {
      litlen.by_length[len][litlen.count[len]++] = static_cast<uint16_t>(at);
    } else {
      dist.by_length[len][dist.count[len]++] = static_cast<uint16_t>(at - nlen);
    }
  };
  const unsigned total = nlen + ndist;
  unsigned have = 0;
  while (have < total) {
    if (br.Available() < 14) br.Refill();  // a 7-bit code and 7 repeat bits
    // A complete code of at most 7 bits: every entry is a symbol.
    const uint32_t e = cl.table[br.Buffer() & cl.kMask];
    const unsigned sym = Value(e);
    if (sym < 16) {
      br.Drop(Taken(e));
      list(sym, have);
      lens[have++] = static_cast<uint8_t>(sym);
      continue;
    }
    const unsigned extra = ExtraBits(e, br.Buffer());
    br.Drop(Taken(e));
    uint64_t len = 0;
    unsigned repeat;
    if (sym == 16) {
      if (have == 0) return false;  // nothing to repeat
      len = lens[have - 1];
      repeat = 3 + extra;
    } else {
      repeat = (sym == 17 ? 3 : 11) + extra;
    }
    if (have + repeat > total) return false;
    const uint64_t word = len * 0x0101010101010101;
    for (unsigned i = 0; i < repeat; i += 8) std::memcpy(lens.data() + have + i, &word, 8);
    if (len != 0) {
      for (unsigned i = have; i < have + repeat; ++i) list(static_cast<unsigned>(len), i);
    }
    have += repeat;
  }
  if (lens[256] == 0) return false;  // no end-of-block code
  if (!Build(litlen, kLitLenSymbols.data(), false)) return false;
  ResolveLengths(litlen);
  return Build(dist, kDistSymbols.data(), false);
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

// Output room that the fast loop below keeps: five literals, or a match
// whose first 16 bytes are copied as two words.
constexpr size_t kFastOutRoom = 16;

// Copies `len` bytes from `src`, `dist` bytes back, where the output has
// room for 16 bytes more than `len`.
inline void CopyMatchFast(uint8_t* o, const uint8_t* src, size_t dist, size_t len) {
  if (dist >= 8) {
    // Whole words, each read from bytes already written; up to 15 bytes past
    // the match are written and later overwritten.
    std::memcpy(o, src, 8);
    std::memcpy(o + 8, src + 8, 8);
    for (size_t i = 16; i < len; i += 8) std::memcpy(o + i, src + i, 8);
  } else if (dist == 1) {
    const uint64_t word = *src * uint64_t{0x0101010101010101};
    for (size_t i = 0; i < len; i += 8) std::memcpy(o + i, &word, 8);
  } else {
    for (size_t i = 0; i < len; ++i) o[i] = src[i];
  }
}

// Literals the fast loop takes from one refill (see DecodeFast).
constexpr int kLiteralsPerRefill = 5;

// How the symbol loop far from the ends stopped.
enum class FastStop { kNearAnEnd, kEndOfBlock, kRefused };

// Decodes symbols into `o` while far from the ends of input and output: one
// check on the input per refill, and one per match on the output (`fast_end`
// is kFastOutRoom bytes before the output's end). A refill leaves 56 bits: five
// literals of at most 10 bits each (longer codes are not literals in the
// table), or up to four and a length of at most 10 bits with its extra bits
// (longer ones are marked kSlow, and a refill there leaves room for a code of
// 15 bits with 5 extra bits); then a distance code of at most 15 bits and 13
// extra bits, after another refill where fewer bits are left. Kept out of
// line so that its few values stay in registers.
[[gnu::noinline]] FastStop DecodeFast(BitReader& reader, const BlockCodes& codes,
                                      uint8_t* const begin, uint8_t* const fast_end,
                                      uint8_t*& out) {
  // Copies the output's bytes cannot alias, so they stay in registers.
  BitReader br = reader;
  uint8_t* o = out;
  FastStop stop = FastStop::kNearAnEnd;
  while (br.FarFromEnd() && o < fast_end) {
    br.RefillFast();
    uint32_t e = codes.litlen.table[br.Buffer() & LitLenCode::kMask];
    int literals = 0;
#pragma GCC unroll 5
    for (; IsLiteral(e); e = codes.litlen.table[br.Buffer() & LitLenCode::kMask]) {
      br.DropFast(e);
      *o++ = LiteralByte(e);
      if (++literals == kLiteralsPerRefill) break;
    }
    if (literals == kLiteralsPerRefill) continue;
    if ((e & kSlow) != 0) {
      if (br.Available8() < 20) br.RefillAny();
      if (IsLongCode(e)) e = DecodeLong(codes.litlen, br.Buffer());
      if (IsLiteral(e)) {
        br.DropFast(e);
        *o++ = LiteralByte(e);
        continue;
      }
      if ((e & kInvalid) != 0) return FastStop::kRefused;
      if ((e & kEndOfBlock) != 0) {
        br.Settle();
        br.Drop(Taken(e));
        stop = FastStop::kEndOfBlock;
        break;
      }
      e = WithExtraBits(e, br.Buffer());  // a length whose extra bits were not in the table
    }
    const size_t len = Value(e);  // the extra bits are in the entry
    br.DropFast(e);
    if (br.Available8() < 28) br.RefillAny();
    uint32_t d = codes.dist.table[br.Buffer() & DistCode::kMask];
    if ((d & kSlow) != 0) {
      if ((d & kInvalid) != 0) return FastStop::kRefused;
      d = DecodeLong(codes.dist, br.Buffer());
    }
    const size_t distance = Value(d) + ExtraBits(d, br.Buffer());
    br.DropFast(d);
    // The match's source, compared as an address: it may be before the start
    // (a distance is at most 32,768, and no buffer lives that low, so it does
    // not wrap).
    const uintptr_t src = reinterpret_cast<uintptr_t>(o) - distance;
    if (src < reinterpret_cast<uintptr_t>(begin)) return FastStop::kRefused;
    // Literals may have taken o past fast_end, never past the end.
    if (fast_end - o < static_cast<ptrdiff_t>(len)) {
      uint8_t* const end = fast_end + kFastOutRoom;
      if (len > static_cast<size_t>(end - o)) return FastStop::kRefused;
      CopyMatch(o, distance, len, end);
    } else {
      CopyMatchFast(o, reinterpret_cast<const uint8_t*>(src), distance, len);
    }
    o += len;
  }
  br.Settle();
  reader = br;
  out = o;
  return stop;
}

// Decodes one block's symbols into out[pos...].
bool DecodeBlock(BitReader& reader, const BlockCodes& codes, std::span<uint8_t> out, size_t& pos) {
  // A copy the output's bytes cannot alias, so it stays in registers.
  BitReader br = reader;
  uint8_t* const begin = out.data();
  uint8_t* const end = begin + out.size();
  uint8_t* const fast_end = out.size() > kFastOutRoom ? end - kFastOutRoom : begin;
  uint8_t* o = begin + pos;
  const FastStop stop = DecodeFast(br, codes, begin, fast_end, o);
  if (stop == FastStop::kRefused) return false;
  // Near an end (where the symbols stay): one symbol at a time, with every
  // check. A literal/length code takes at most 15 bits and 5 extra bits, a
  // distance code 15 and 13 extra bits.
  while (stop == FastStop::kNearAnEnd) {
    if (br.Available() < 20) br.Refill();
    const uint32_t e = Lookup(codes.litlen, br.Buffer());
    if (IsLiteral(e)) {
      br.Drop(Taken(e));
      if (o == end) return false;
      *o++ = LiteralByte(e);
      continue;
    }
    if ((e & (kEndOfBlock | kInvalid)) != 0) {
      if ((e & kInvalid) != 0) return false;
      br.Drop(Taken(e));
      break;
    }
    const size_t len = Value(e) + ExtraBits(e, br.Buffer());
    br.Drop(Taken(e));
    if (br.Available() < 28) br.Refill();
    const uint32_t d = Lookup(codes.dist, br.Buffer());
    if ((d & kInvalid) != 0) return false;
    const size_t distance = Value(d) + ExtraBits(d, br.Buffer());
    br.Drop(Taken(d));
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
  if (len != 0) std::memcpy(out.data() + pos, in.data() + at, len);  // out may be empty
  pos += len;
  br.Seek(at + len);
  return true;
}

// The Adler-32 of `data` (from its initial value 1), 16 bytes per step where
// SSE2 is there: the two sums of a run of whole 16-byte steps are
//   a' = a + sum b[j],  b' = b + k*a + sum (k - j) b[j]   (k bytes, j from 0)
// where (k - j) = 16*(steps after j's) + (16 - j's place in its step); the
// bytes of each place are summed over the run before they are weighted.
uint32_t Adler32(const uint8_t* p, size_t n) {
#if defined(__SSE2__)
  constexpr uint32_t kMod = 65521;
  // The sums of the bytes at each place are multiplied as signed 16-bit
  // numbers: 128 bytes of 255 at most.
  constexpr size_t kRun = 128 * 16;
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
    __m128i bytes = zero;      // sums of the bytes so far
    __m128i earlier = zero;    // sum over steps of the byte sums before each
    __m128i places_lo = zero;  // sums of the bytes at each place, 16-bit
    __m128i places_hi = zero;
    // Two steps a turn: the sums before each (2 * bytes + the first's for the
    // two), and the bytes of each place across the two, are added first.
    size_t i = 0;
    for (; i + 32 <= k; i += 32) {
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
      const __m128i sad0 = _mm_sad_epu8(v0, zero);
      earlier = _mm_add_epi32(earlier, _mm_add_epi32(_mm_add_epi32(bytes, bytes), sad0));
      bytes = _mm_add_epi32(bytes, _mm_add_epi32(sad0, _mm_sad_epu8(v1, zero)));
      places_lo = _mm_add_epi16(
          places_lo, _mm_add_epi16(_mm_unpacklo_epi8(v0, zero), _mm_unpacklo_epi8(v1, zero)));
      places_hi = _mm_add_epi16(
          places_hi, _mm_add_epi16(_mm_unpackhi_epi8(v0, zero), _mm_unpackhi_epi8(v1, zero)));
    }
    if (i < k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      earlier = _mm_add_epi32(earlier, bytes);
      bytes = _mm_add_epi32(bytes, _mm_sad_epu8(v, zero));
      places_lo = _mm_add_epi16(places_lo, _mm_unpacklo_epi8(v, zero));
      places_hi = _mm_add_epi16(places_hi, _mm_unpackhi_epi8(v, zero));
    }
    const __m128i weighted =
        _mm_add_epi32(_mm_madd_epi16(places_lo, weights_lo), _mm_madd_epi16(places_hi, weights_hi));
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

  static const BlockCodes fixed = FixedCodes();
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
      ok = DecodeBlock(br, fixed, out, pos);
    } else if (type == 2) {
      BlockCodes codes;
      ok = ReadDynamicCodes(br, codes) && DecodeBlock(br, codes, out, pos);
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
