/*
 * Checks that ByteReader's failed reads leave the cursor where it was, and checks the endian load
 * and store helpers against known byte orders.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace nb::base {
namespace {

TEST(ByteReader, ShortReadsConsumeNothing) {
  std::vector<uint8_t> buf = {0x01, 0x02, 0x03, 0x04, 0x05, 'a', 'b', 0};
  ByteReader r(buf);
  uint32_t v32 = 0;
  ASSERT_TRUE(r.ReadLE32(v32));
  EXPECT_EQ(v32, 0x04030201u);
  uint64_t v64 = 0;
  // Only four bytes remain after the first read, so the 8-byte read fails and Position stays at 4.
  EXPECT_FALSE(r.ReadLE64(v64));
  EXPECT_EQ(r.Position(), 4u);
  ByteView rest;
  EXPECT_FALSE(r.ReadBytes(5, rest));
  uint8_t b = 0;
  ASSERT_TRUE(r.ReadU8(b));
  EXPECT_EQ(b, 0x05);
  std::string_view s;
  ASSERT_TRUE(r.ReadCString(s));
  EXPECT_EQ(s, "ab");
  EXPECT_TRUE(r.Empty());
  EXPECT_FALSE(r.ReadCString(s));
}

TEST(ByteReader, CStringWithoutTerminatorFails) {
  std::vector<uint8_t> buf = {'a', 'b'};
  ByteReader r(buf);
  std::string_view s;
  EXPECT_FALSE(r.ReadCString(s));
  EXPECT_EQ(r.Position(), 0u);
}

TEST(Bytes, EndianLoadsAndStores) {
  uint8_t p[8];
  StoreBE64(p, 0x0102030405060708ull);
  EXPECT_EQ(LoadBE64(p), 0x0102030405060708ull);
  // The little-endian load reads the same eight bytes back to front, so it gives the byte-swapped
  // value.
  EXPECT_EQ(LoadLE64(p), 0x0807060504030201ull);
  EXPECT_EQ(LoadBE16(p), 0x0102);
  StoreLE32(p, 0xdeadbeef);
  EXPECT_EQ(LoadLE32(p), 0xdeadbeefu);
}

}  // namespace
}  // namespace nb::base
