/*
 * Tests the Snappy decoder and the zlib/gzip inflaters. Snappy is checked on hand-built streams,
 * on malformed ones that must all give one error text, and on the reference compressor's output,
 * including rooms of the wrong size. Inflate is checked for both header kinds, the output limit,
 * corrupt, cut-short and trailing input, the sticky error of the streaming reader, and agreement
 * between InflateInto and InflateAll. Bytes and Text convert between test literals and byte
 * vectors.
 */
#include <gtest/gtest.h>
#include <snappy.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "mongo/inflate_reader.h"
#include "mongo/mongo_test_util.h"
#include "mongo/snappy.h"

namespace nb::mongo {
namespace {

// Each int becomes one byte; every value used here is in 0..255.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  return std::vector<uint8_t>(v.begin(), v.end());
}

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(SnappyTest, HandBuiltElements) {
  struct Case {
    const char* name;
    std::vector<uint8_t> src;
    std::string want;  // "!" = corrupt
  };
  // The stream is a varint of the decoded length, then tagged elements whose low two bits give the
  // kind. Example: "copy2 pattern" has tag 0x16 = 0b10110, so the kind is copy2 (10), the length
  // is (0x16>>2)+1 = 6, and the offset is little-endian 2; after "ab" this gives 8 bytes. In
  // "copy4", 0x0b gives length 3 at offset 2, producing "ababa". In "literal with 1-byte length",
  // 0xf0>>2 = 60 means the length is in the next byte, plus 1: 2.
  const std::vector<Case> cases = {
      {"empty output", Bytes({0x00}), ""},
      {"short literal", Bytes({0x03, 0x08, 'a', 'b', 'c'}), "abc"},
      // 1-byte-offset copy of length 10 at offset 1 repeats the previous byte.
      {"copy1 run", Bytes({0x0b, 0x00, 'x', 0x19, 0x01}), "xxxxxxxxxxx"},
      {"copy2 pattern", Bytes({0x08, 0x04, 'a', 'b', 0x16, 0x02, 0x00}), "abababab"},
      {"copy4", Bytes({0x05, 0x04, 'a', 'b', 0x0b, 0x02, 0, 0, 0}), "ababa"},
      {"literal with 1-byte length", Bytes({0x02, 0xf0, 0x01, 'h', 'i'}), "hi"},
      {"missing preamble", Bytes({}), "!"},
      {"preamble over 32 bits", Bytes({0xff, 0xff, 0xff, 0xff, 0x1f}), "!"},
      {"unterminated preamble", Bytes({0x80, 0x80}), "!"},
      {"copy offset 0", Bytes({0x06, 0x04, 'a', 'b', 0x01, 0x00}), "!"},
      {"offset beyond output", Bytes({0x06, 0x04, 'a', 'b', 0x01, 0x03}), "!"},
      {"fewer bytes than announced", Bytes({0x04, 0x08, 'a', 'b', 'c'}), "!"},
      {"more bytes than announced", Bytes({0x02, 0x08, 'a', 'b', 'c'}), "!"},
      {"literal past source", Bytes({0x03, 0x08, 'a', 'b'}), "!"},
      {"copy tag cut short", Bytes({0x06, 0x04, 'a', 'b', 0x02, 0x01}), "!"},
      {"literal length bytes cut short", Bytes({0x03, 0xf4, 0x01}), "!"},
      // A 4-byte literal length of 0xffffffff means 2^32 bytes, not 0.
      {"literal of 2^32 bytes", Bytes({0x00, 0xfc, 0xff, 0xff, 0xff, 0xff}), "!"},
      {"announces more than it can expand to", Bytes({0xff, 0xff, 0xff, 0x07, 0x00, 'a'}), "!"},
  };
  for (const auto& c : cases) {
    auto got = SnappyDecode(c.src);
    // Every malformed case must fail with the same error text, whatever the cause.
    if (std::string(c.want) == "!") {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), "snappy: corrupt input") << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(Text(*got), c.want) << c.name;
    }
  }
}

// Our decoder must give exactly what the reference compressor put in, over
// inputs that exercise long literals, short and long copies and overlaps.
TEST(SnappyTest, MatchesReferenceCompressor) {
  // A fixed seed keeps the inputs the same from run to run.
  std::mt19937 rng(7);
  std::vector<std::string> inputs = {"", "a", std::string(100000, 'z')};
  for (int i = 0; i < 40; ++i) {
    std::string s;
    size_t n = rng() % 70000;
    int alphabet = 1 + rng() % 40;
    while (s.size() < n) {
      // About a third of the steps append a copy of up to 299 earlier bytes, which gives the
      // compressor back-references, some of them overlapping. Other steps add single characters
      // from a small alphabet.
      if (!s.empty() && rng() % 3 == 0) {
        size_t from = rng() % s.size();
        s += s.substr(from, rng() % 300);
      } else {
        s += static_cast<char>('a' + rng() % alphabet);
      }
    }
    inputs.push_back(s);
  }
  for (const auto& in : inputs) {
    std::string packed;
    snappy::Compress(in.data(), in.size(), &packed);
    auto len = SnappyDecodedLength(base::AsBytes(packed));
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(*len, in.size());
    auto got = SnappyDecode(base::AsBytes(packed));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(Text(*got), in);
    // Room of any other length than the announced one is refused, not overrun.
    std::vector<uint8_t> room(in.size() + 1);
    EXPECT_FALSE(SnappyDecodeInto(base::AsBytes(packed), room).ok());
    // Skipped for empty input, where size() - 1 would wrap around.
    if (!in.empty()) {
      EXPECT_FALSE(
          SnappyDecodeInto(base::AsBytes(packed), std::span(room).first(in.size() - 1)).ok());
    }
  }
}

TEST(InflateTest, ZlibAndGzipHeadersBothDecode) {
  std::string payload;
  for (int i = 0; i < 5000; ++i) payload += std::to_string(i) + ",";
  // With zlib's window-bits convention, 15 selects a zlib wrapper and 31 (15+16) a gzip wrapper.
  // The limit is one past the payload, so it never cuts the output.
  for (int bits : {15, 31}) {  // zlib header, gzip header
    auto packed = testing::Deflate(base::AsBytes(payload), bits);
    auto got = InflateAll(packed, payload.size() + 1);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(Text(*got), payload) << bits;
  }
}

TEST(InflateTest, OutputStopsAtLimit) {
  std::string payload(1 << 20, 'q');
  auto packed = testing::Deflate(base::AsBytes(payload), 15);
  // A 1 MiB run compresses to little; the limit cuts the output to exactly 101 bytes without an
  // error.
  auto got = InflateAll(packed, 101);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size(), 101u);
}

TEST(InflateTest, CorruptAndTruncatedInput) {
  auto packed = testing::Deflate(base::AsBytes(std::string(3000, 'x') + "tail"), 15);
  auto bad = packed;
  // A first byte of 0 is neither a zlib header (its low nibble must be 8) nor the gzip magic 0x1f.
  bad[0] = 0x00;  // not a zlib header, not gzip
  auto got = InflateAll(bad, 10000);
  ASSERT_FALSE(got.ok());
  // rfind at position 0 tests for a prefix; -3 is zlib's Z_DATA_ERROR.
  EXPECT_EQ(got.error().rfind("cgzip: failed to inflate (-3): ", 0), 0u) << got.error();

  // A stream cut short ends without an error; the caller sees the short length.
  auto cut = std::vector<uint8_t>(packed.begin(), packed.begin() + packed.size() / 2);
  auto partial = InflateAll(cut, 10000);
  ASSERT_TRUE(partial.ok()) << partial.error();
  // 3004 is the 3000 'x' bytes plus "tail".
  EXPECT_LT(partial->size(), 3004u);

  // Trailing bytes after the end of the stream are not retried forever.
  auto extra = packed;
  extra.insert(extra.end(), {1, 2, 3});
  auto tail = InflateAll(extra, 10000);
  ASSERT_TRUE(tail.ok()) << tail.error();
  EXPECT_EQ(tail->size(), 3004u);
}

TEST(InflateTest, ReaderErrorSticksAndCloseReportsIt) {
  // A standard zlib header followed by a deflate block whose type bits are 11, which is reserved,
  // so inflating fails.
  auto bad = Bytes({0x78, 0x9c, 0xff, 0xff, 0xff, 0xff});
  auto r = InflateReader::Open(bad);
  // Opening only reads nothing yet; the error shows on the first Read.
  ASSERT_TRUE(r.ok());
  std::vector<uint8_t> buf(64);
  base::Status err;
  EXPECT_EQ((*r)->Read(buf, err), 0u);
  ASSERT_FALSE(err.ok());
  std::string first = err.message();
  EXPECT_NE(first, kEOF);
  EXPECT_EQ((*r)->Read(buf, err), 0u);
  EXPECT_EQ(err.message(), first);
  EXPECT_EQ((*r)->Close().message(), first);
}

// InflateInto, handed a room of the limit's size, must give what InflateAll
// gives for every kind of input: the decoded bytes (cut at the limit), a cut
// stream's short output, or the same error text.
TEST(InflateTest, IntoARoomAsInflateAll) {
  std::string payload;
  for (int i = 0; i < 3000; ++i) payload += std::to_string(i % 97) + ",";
  const auto packed = testing::Deflate(base::AsBytes(payload), 15);
  auto corrupt = packed;
  corrupt[packed.size() / 2] ^= 0x10;
  auto bad_check = packed;
  // The last byte belongs to the Adler-32 trailer, so the data decodes but the check fails.
  bad_check.back() ^= 1;
  const struct {
    const char* name;
    std::vector<uint8_t> in;
    size_t limit;
  } cases[] = {
      {"whole", packed, payload.size() + 1},
      {"gzip header", testing::Deflate(base::AsBytes(payload), 31), payload.size() + 1},
      {"past the limit", packed, 1000},
      {"empty room", packed, 0},
      {"cut in half", std::vector<uint8_t>(packed.begin(), packed.begin() + packed.size() / 2),
       payload.size() + 1},
      {"corrupt", corrupt, payload.size() + 1},
      {"wrong check value", bad_check, payload.size() + 1},
      {"a claim far past the input", Bytes({0x78, 0x9c, 0x03, 0x00}), 1 << 20},
  };
  for (const auto& c : cases) {
    auto all = InflateAll(c.in, c.limit);
    // A room of exactly the limit's size gives InflateInto the same bound as InflateAll.
    std::vector<uint8_t> room(c.limit);
    auto into = InflateInto(c.in, room);
    ASSERT_EQ(into.ok(), all.ok()) << c.name;
    if (!all.ok()) {
      EXPECT_EQ(into.error(), all.error()) << c.name;
      continue;
    }
    // For a cut stream this is the short length, which is not an error.
    ASSERT_EQ(*into, all->size()) << c.name;
    EXPECT_EQ(Text(std::vector<uint8_t>(room.begin(), room.begin() + *into)), Text(*all)) << c.name;
  }
}

}  // namespace
}  // namespace nb::mongo
