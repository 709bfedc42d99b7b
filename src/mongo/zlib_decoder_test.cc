#include "mongo/zlib_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mongo/inflate_reader.h"
#include "mongo/mongo_test_util.h"

namespace nb::mongo {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes a deflate stream bit by bit: fields lowest bit first, prefix codes
// highest bit first.
class Writer {
 public:
  Writer() : bytes_{0x78, 0x01} {}
  // `k` may pass 32: the bits past v's width are zeros.
  Writer& Bits(uint32_t v, int k) {
    for (int i = 0; i < k; ++i) Bit(i < 32 ? (v >> i) & 1 : 0);
    return *this;
  }
  Writer& Code(uint32_t code, int len) {
    for (int i = len - 1; i >= 0; --i) Bit((code >> i) & 1);
    return *this;
  }
  Writer& Align() {
    while (n_ != 0) Bit(0);
    return *this;
  }
  // Ends the stream with the Adler-32 of `out`.
  Bytes Finish(const std::string& out) {
    Align();
    const uint32_t a = adler32(1, reinterpret_cast<const Bytef*>(out.data()), out.size());
    for (int shift = 24; shift >= 0; shift -= 8) Bits(a >> shift, 8);
    return bytes_;
  }
  Bytes& bytes() { return bytes_; }

 private:
  void Bit(uint32_t b) {
    if (n_ == 0) bytes_.push_back(0);
    bytes_.back() |= b << n_;
    n_ = (n_ + 1) & 7;
  }
  Bytes bytes_;
  int n_ = 0;
};

// The canonical codes of a set of lengths.
std::vector<uint32_t> Canonical(const std::vector<int>& lens) {
  int count[16] = {};
  for (int l : lens) ++count[l];
  count[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (int b = 1; b < 16; ++b) next[b] = code = (code + count[b - 1]) << 1;
  std::vector<uint32_t> codes(lens.size());
  for (size_t s = 0; s < lens.size(); ++s) {
    if (lens[s] != 0) codes[s] = next[lens[s]]++;
  }
  return codes;
}

// A code: lengths per symbol and their codes.
struct Code {
  std::vector<int> lens;
  std::vector<uint32_t> codes;
  explicit Code(std::vector<int> l) : lens(std::move(l)), codes(Canonical(lens)) {}
  // A symbol the code does not have (a set cut short to make a bad header)
  // writes nothing: the decoder refuses such a stream before it reads one.
  void Put(Writer& w, int sym) const {
    if (static_cast<size_t>(sym) < lens.size()) w.Code(codes[sym], lens[sym]);
  }
};

std::vector<int> Lengths(size_t n, std::vector<std::pair<int, int>> set) {
  std::vector<int> lens(n, 0);
  for (auto [sym, len] : set) lens[sym] = len;
  return lens;
}

constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A complete code-length code: lengths 0-12 in 4 bits, 13-15 and the repeats
// 16-18 in 5.
std::vector<int> PlainCodeLengthCode() {
  std::vector<int> cl(19, 4);
  for (int s = 13; s < 19; ++s) cl[s] = 5;
  return cl;
}

// A dynamic block's header: the code-length code's lengths `cl`, then the
// code-length symbols `seq` (symbol, repeat bits), by default each length of
// `lit` and `dist` as itself.
void DynamicHeader(Writer& w, bool last, const std::vector<int>& lit, const std::vector<int>& dist,
                   const std::vector<int>& cl = PlainCodeLengthCode(),
                   std::vector<std::pair<int, int>> seq = {}) {
  w.Bits(last, 1).Bits(2, 2);
  w.Bits(lit.size() - 257, 5).Bits(dist.size() - 1, 5).Bits(19 - 4, 4);
  for (int s : kOrder) w.Bits(cl[s], 3);
  if (seq.empty()) {
    for (int l : lit) seq.push_back({l, 0});
    for (int l : dist) seq.push_back({l, 0});
  }
  const Code clc(cl);
  for (auto [sym, extra] : seq) {
    clc.Put(w, sym);
    if (sym == 16) w.Bits(extra, 2);
    if (sym == 17) w.Bits(extra, 3);
    if (sym == 18) w.Bits(extra, 7);
  }
}

// The small valid dynamic block the refused cases below change one thing of:
// 'a', 'b', end-of-block and length 3 in two bits each; distances 1 and 2 in
// one bit each. It writes "ab" then three bytes from distance 1: "abbbb".
const std::vector<int> kLit = Lengths(258, {{'a', 2}, {'b', 2}, {256, 2}, {257, 2}});
const std::vector<int> kDist = {1, 1};

Bytes SmallDynamic(const std::vector<int>& lit = kLit, const std::vector<int>& dist = kDist,
                   const std::vector<int>& cl = PlainCodeLengthCode(),
                   std::vector<std::pair<int, int>> seq = {}) {
  Writer w;
  DynamicHeader(w, true, lit, dist, cl, std::move(seq));
  const Code l(lit);
  const Code d(dist);
  l.Put(w, 'a');
  l.Put(w, 'b');
  l.Put(w, 257);
  d.Put(w, 0);
  l.Put(w, 256);
  return w.Finish("abbbb");
}

// A fixed-code block: literals 0-143 in 8 bits from 0x30, 256-279 in 7 bits
// from 0, 280-287 in 8 bits from 0xc0; distances in 5 bits.
void FixedLiteral(Writer& w, int c) { w.Code(0x30 + c, 8); }
void FixedSymbol(Writer& w, int sym) {
  if (sym < 280) {
    w.Code(sym - 256, 7);
  } else {
    w.Code(0xc0 + sym - 280, 8);
  }
}

std::optional<std::string> Decode(const Bytes& in, size_t limit = 1000) {
  Bytes out(limit);
  auto size = DecodeZlib(in, out);
  if (!size) return std::nullopt;
  return std::string(out.begin(), out.begin() + *size);
}

// zlib's verdict on the whole stream in one call: its output, or its message
// (empty when it did not end the stream without finding fault).
struct ZlibVerdict {
  bool ended;
  std::string text;
};
ZlibVerdict Zlib(const Bytes& in, size_t limit = 1000) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 47), Z_OK);
  Bytes out(limit);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = limit;
  const int rc = inflate(&s, Z_FINISH);
  ZlibVerdict v{rc == Z_STREAM_END, s.msg != nullptr ? s.msg : ""};
  if (v.ended) v.text.assign(out.begin(), out.end() - s.avail_out);
  inflateEnd(&s);
  return v;
}

TEST(ZlibDecoderTest, TakesWhatZlibTakesWithTheSameOutput) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"small dynamic block", [] { return SmallDynamic(); }, "abbbb"},
      {"distance code of one 1-bit code", [] { return SmallDynamic(kLit, {1}); }, "abbbb"},
      {"no distance codes, literals only",
       [] {
         Writer w;
         const auto lit = Lengths(258, {{'x', 1}, {256, 1}});
         DynamicHeader(w, true, lit, {0});
         const Code l(lit);
         l.Put(w, 'x');
         l.Put(w, 'x');
         l.Put(w, 256);
         return w.Finish("xx");
       },
       "xx"},
      {"end-of-block the only code, then a fixed block",
       [] {
         Writer w;
         const auto lit = Lengths(257, {{256, 1}});
         DynamicHeader(w, false, lit, {0});
         Code(lit).Put(w, 256);
         w.Bits(1, 1).Bits(1, 2);
         FixedLiteral(w, 'z');
         FixedSymbol(w, 256);
         return w.Finish("z");
       },
       "z"},
      {"repeats 16, 17 and 18",
       [] {
         // 'a'..'d' in 2 bits through a repeat of the previous length;
         // the zeros before them through 17 and 18.
         const auto lit =
             Lengths(258, {{'a', 3}, {'b', 3}, {'c', 3}, {'d', 3}, {256, 2}, {257, 2}});
         std::vector<std::pair<int, int>> seq;
         seq.push_back({18, 86});   // 97 zeros (symbols 0-96)
         seq.push_back({3, 0});     // 'a'
         seq.push_back({16, 0});    // 'b' 'c' 'd'
         seq.push_back({18, 127});  // 138 zeros (101-238)
         seq.push_back({17, 7});    // 10 zeros (239-248)
         seq.push_back({17, 4});    // 7 zeros (249-255)
         seq.push_back({2, 0});     // 256
         seq.push_back({2, 0});     // 257
         seq.push_back({1, 0});     // distance 0
         seq.push_back({1, 0});     // distance 1
         Writer w;
         DynamicHeader(w, true, lit, kDist, PlainCodeLengthCode(), seq);
         const Code l(lit);
         for (int c : {'d', 'c', 'b', 'a'}) l.Put(w, c);
         l.Put(w, 257);
         Code(kDist).Put(w, 1);  // distance 2
         l.Put(w, 256);
         return w.Finish("dcbabab");
       },
       "dcbabab"},
      {"15-bit codes, read past the table",
       [] {
         // Lengths 1, 2, ..., 14, 15, 15 over 16 literals, end-of-block the
         // other 15-bit code.
         std::vector<std::pair<int, int>> set;
         for (int i = 0; i < 14; ++i) set.push_back({'A' + i, i + 1});
         set.push_back({'A' + 14, 15});
         set.push_back({256, 15});
         const auto lit = Lengths(257, set);
         Writer w;
         DynamicHeader(w, true, lit, {0});
         const Code l(lit);
         std::string out;
         for (int i = 14; i >= 0; --i) {
           l.Put(w, 'A' + i);
           out += static_cast<char>('A' + i);
         }
         l.Put(w, 256);
         return w.Finish(out);
       },
       "ONMLKJIHGFEDCBA"},
      {"stored block",
       [] {
         Writer w;
         w.Bits(1, 1).Bits(0, 2).Align().Bits(3, 16).Bits(~3u, 16);
         for (char c : std::string("raw")) w.Bits(c, 8);
         return w.Finish("raw");
       },
       "raw"},
      {"length 258 from symbol 284",
       [] {
         Writer w;
         w.Bits(1, 1).Bits(1, 2);
         FixedLiteral(w, 'q');
         FixedSymbol(w, 284);
         w.Bits(31, 5);
         w.Code(0, 5);  // distance 1
         FixedSymbol(w, 256);
         return w.Finish(std::string(259, 'q'));
       },
       std::string(259, 'q')},
      {"bytes after the trailer ignored",
       [] {
         auto s = SmallDynamic();
         s.push_back(0xee);
         return s;
       },
       "abbbb"},
  };
  for (const auto& c : cases) {
    const Bytes in = c.make();
    const auto z = Zlib(in);
    ASSERT_TRUE(z.ended) << c.name << ": " << z.text;
    EXPECT_EQ(z.text, c.out) << c.name;
    EXPECT_EQ(Decode(in), c.out) << c.name;
  }
}

// Streams zlib refuses, one per check it makes, each a small change to a
// valid one: the decoder must refuse them too (and InflateAll then reports
// zlib's own words).
TEST(ZlibDecoderTest, RefusesWhatZlibRefuses) {
  auto with_header = [](uint8_t cmf, uint8_t flg) {
    auto s = SmallDynamic();
    s[0] = cmf;
    s[1] = flg;
    return s;
  };
  auto fixed = [](const std::function<void(Writer&)>& body, const std::string& out) {
    Writer w;
    w.Bits(1, 1).Bits(1, 2);
    body(w);
    FixedSymbol(w, 256);
    return w.Finish(out);
  };
  auto cl_with = [](std::vector<std::pair<int, int>> change) {
    auto cl = PlainCodeLengthCode();
    for (auto [sym, len] : change) cl[sym] = len;
    return cl;
  };
  auto lit_with = [](std::vector<std::pair<int, int>> change) {
    auto lit = kLit;
    for (auto [sym, len] : change) lit[sym] = len;
    return lit;
  };
  struct Case {
    const char* name;
    Bytes in;
    std::string zlib_text;  // empty: zlib did not end the stream nor find fault
  };
  const std::vector<Case> cases = {
      {"header check bits", with_header(0x78, 0x02), "incorrect header check"},
      {"method other than deflate", with_header(0x77, 0x09), "unknown compression method"},
      {"window over 32 KB", with_header(0x88, 0x1c), "invalid window size"},
      {"preset dictionary", with_header(0x78, 0x20), ""},
      {"gzip header", with_header(0x1f, 0x8b), "unknown compression method"},
      {"block type 3", fixed([](Writer& w) { w.bytes().back() |= 0x06; }, ""),
       "invalid block type"},
      {"stored length complement",
       [] {
         Writer w;
         w.Bits(1, 1).Bits(0, 2).Align().Bits(1, 16).Bits(0xfffd, 16).Bits('r', 8);
         return w.Finish("r");
       }(),
       "invalid stored block lengths"},
      {"287 length symbols", SmallDynamic(Lengths(287, {{'a', 2}, {'b', 2}, {256, 2}, {257, 2}})),
       "too many length or distance symbols"},
      {"31 distance symbols", SmallDynamic(kLit, Lengths(31, {{0, 1}, {1, 1}})),
       "too many length or distance symbols"},
      {"code-length code over-subscribed", SmallDynamic(kLit, kDist, cl_with({{18, 4}})),
       "invalid code lengths set"},
      {"code-length code incomplete", SmallDynamic(kLit, kDist, cl_with({{18, 0}})),
       "invalid code lengths set"},
      {"code-length code of one 1-bit code", SmallDynamic(kLit, kDist, Lengths(19, {{2, 1}})),
       "invalid code lengths set"},
      // zlib takes an empty code-length code, reads every length as 0 from it
      // and then misses the end-of-block code.
      {"no code-length codes",
       [] {
         Writer w;
         DynamicHeader(w, true, kLit, kDist, std::vector<int>(19, 0));
         w.Bits(0, 260);
         return w.Finish("");
       }(),
       "invalid code -- missing end-of-block"},
      {"repeat with nothing before", SmallDynamic(kLit, kDist, PlainCodeLengthCode(), {{16, 0}}),
       "invalid bit length repeat"},
      {"repeat past the last length",
       SmallDynamic(kLit, kDist, PlainCodeLengthCode(), {{18, 127}, {18, 127}, {18, 127}}),
       "invalid bit length repeat"},
      {"no end-of-block code", SmallDynamic(lit_with({{256, 0}, {'c', 2}})),
       "invalid code -- missing end-of-block"},
      {"literal/length code over-subscribed", SmallDynamic(lit_with({{'c', 2}})),
       "invalid literal/lengths set"},
      {"literal/length code incomplete", SmallDynamic(lit_with({{'a', 3}})),
       "invalid literal/lengths set"},
      {"literal/length code of one 2-bit code", SmallDynamic(Lengths(257, {{256, 2}}), kDist),
       "invalid literal/lengths set"},
      {"distance code over-subscribed", SmallDynamic(kLit, {1, 1, 1}), "invalid distances set"},
      // Only the second 1-bit code used: a decoder that built the table
      // anyway would write "ababa" and find the trailer right.
      {"distance code over-subscribed, its sound part used",
       [] {
         Writer w;
         DynamicHeader(w, true, kLit, {1, 1, 1});
         const Code l(kLit);
         l.Put(w, 'a');
         l.Put(w, 'b');
         l.Put(w, 257);
         w.Bits(1, 1);  // distance 2
         l.Put(w, 256);
         return w.Finish("ababa");
       }(),
       "invalid distances set"},
      {"distance code incomplete", SmallDynamic(kLit, {2, 2}), "invalid distances set"},
      {"distance code of one 2-bit code", SmallDynamic(kLit, {2}), "invalid distances set"},
      {"the unused half of a 1-bit literal/length code",
       [] {
         Writer w;
         DynamicHeader(w, true, Lengths(257, {{256, 1}}), {0});
         w.Bits(1, 1);
         return w.Finish("");
       }(),
       "invalid literal/length code"},
      {"the unused half of a 1-bit distance code",
       [] {
         Writer w;
         DynamicHeader(w, true, kLit, {1});
         const Code l(kLit);
         l.Put(w, 'a');
         l.Put(w, 257);
         w.Bits(1, 1);
         l.Put(w, 256);
         return w.Finish("aaaa");
       }(),
       "invalid distance code"},
      {"a length with no distance codes",
       [] {
         Writer w;
         DynamicHeader(w, true, kLit, {0});
         const Code l(kLit);
         l.Put(w, 'a');
         l.Put(w, 257);
         l.Put(w, 256);
         return w.Finish("aaaa");
       }(),
       "invalid distance code"},
      {"fixed symbol 286",
       fixed(
           [](Writer& w) {
             FixedLiteral(w, 'a');
             FixedSymbol(w, 286);
             w.Code(0, 5);
           },
           "aaaa"),
       "invalid literal/length code"},
      {"fixed symbol 287",
       fixed(
           [](Writer& w) {
             FixedLiteral(w, 'a');
             FixedSymbol(w, 287);
             w.Code(0, 5);
           },
           "aaaa"),
       "invalid literal/length code"},
      {"fixed distance 30",
       fixed(
           [](Writer& w) {
             FixedLiteral(w, 'a');
             FixedSymbol(w, 257);
             w.Code(30, 5);
           },
           "aaaa"),
       "invalid distance code"},
      {"fixed distance 31",
       fixed(
           [](Writer& w) {
             FixedLiteral(w, 'a');
             FixedSymbol(w, 257);
             w.Code(31, 5);
           },
           "aaaa"),
       "invalid distance code"},
      {"distance before the output's start",
       fixed(
           [](Writer& w) {
             FixedLiteral(w, 'a');
             FixedSymbol(w, 257);
             w.Code(1, 5);
           },
           "aaaa"),
       "invalid distance too far back"},
      {"distance with nothing written",
       fixed(
           [](Writer& w) {
             FixedSymbol(w, 257);
             w.Code(0, 5);
           },
           "aaa"),
       "invalid distance too far back"},
      {"trailer", fixed([](Writer& w) { FixedLiteral(w, 'a'); }, "b"), "incorrect data check"},
      {"cut in the trailer",
       [] {
         auto s = SmallDynamic();
         s.pop_back();
         return s;
       }(),
       ""},
      {"cut in a stored block",
       [] {
         Writer w;
         w.Bits(1, 1).Bits(0, 2).Align().Bits(9, 16).Bits(~9u, 16).Bits('r', 8);
         return w.bytes();
       }(),
       ""},
      {"no last block",
       [] {
         Writer w;
         w.Bits(0, 1).Bits(1, 2);
         FixedSymbol(w, 256);
         return w.Align().bytes();
       }(),
       ""},
  };
  for (const auto& c : cases) {
    const auto z = Zlib(c.in);
    EXPECT_FALSE(z.ended) << c.name;
    EXPECT_EQ(z.text, c.zlib_text) << c.name;
    EXPECT_EQ(Decode(c.in), std::nullopt) << c.name;
    auto all = InflateAll(c.in, 1000);
    if (!c.zlib_text.empty()) {
      ASSERT_FALSE(all.ok()) << c.name;
      EXPECT_EQ(all.error(), "cgzip: failed to inflate (-3): " + c.zlib_text) << c.name;
    }
  }
}

TEST(ZlibDecoderTest, OutputPastTheLimitLeftToZlib) {
  const auto in = SmallDynamic();
  EXPECT_EQ(Decode(in, 5), "abbbb");
  EXPECT_EQ(Decode(in, 4), std::nullopt);
  auto all = InflateAll(in, 4);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(std::string(all->begin(), all->end()), "abbb");
}

// An output of `limit` bytes, whatever its stream, is never written past:
// matches and literals near the end of a message are copied with the room
// left in mind. Every limit up to 40 bytes short of the output is refused.
TEST(ZlibDecoderTest, NeverWritesPastTheLimit) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "{a: " + std::to_string(i % 7) + ", bb: 'xy'}";
  std::string mixed;
  uint32_t x = 7;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245 + 12345;
    mixed += (x >> 28) < 4 ? static_cast<char>(x >> 20) : mixed.empty() ? 'q' : mixed[i / 2];
  }
  constexpr size_t kCanary = 64;
  for (const std::string& data : {text, mixed, std::string(3000, 'r')}) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
      const Bytes in = testing::Deflate(base::AsBytes(data), 15, 9, strategy);
      for (size_t limit = data.size() - 40; limit <= data.size() + 1; ++limit) {
        Bytes out(limit + kCanary, 0xa5);
        const auto size = DecodeZlib(in, std::span(out).first(limit));
        EXPECT_EQ(Bytes(out.begin() + limit, out.end()), Bytes(kCanary, 0xa5)) << limit;
        if (limit < data.size()) {
          EXPECT_EQ(size, std::nullopt) << limit;
        } else {
          ASSERT_EQ(size, data.size()) << limit;
          EXPECT_EQ(std::string(out.begin(), out.begin() + data.size()), data);
        }
      }
    }
  }
}

// Streams from zlib's own compressor at every level and strategy, over text,
// repeats and bytes that do not compress: the same output as zlib's.
TEST(ZlibDecoderTest, DecodesZlibsOwnStreams) {
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += "{find: 'c" + std::to_string(i % 37) + "', n: " + std::to_string(i * i) + "}";
  std::string noise;
  uint32_t x = 1;
  for (int i = 0; i < 70000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  for (const std::string& data :
       {text, noise, std::string(100000, 'r'), std::string(100000, '\xff'), std::string()}) {
    for (int level = 0; level <= 9; ++level) {
      for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
        const Bytes in = testing::Deflate(base::AsBytes(data), 15, level, strategy);
        EXPECT_EQ(Decode(in, data.size() + 1), data) << level << " " << strategy;
      }
    }
  }
}

}  // namespace
}  // namespace nb::mongo
