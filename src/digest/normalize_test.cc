#include "digest/normalize.h"

#include <gtest/gtest.h>

#include "digest/process_settings.h"
#include "digest/scrub.h"
#include "digest/testing_process_settings.h"

namespace nb::digest {
namespace {

TEST(NormalizeTest, DigestStringWorkedExamples) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"orders", "orders"},
      {"Orders2024", "orders?"},
      {"user_123", "user_?"},
      {"user_123_name", "user_?_name"},
      {"events_2023_01_15", "events_?_?_?"},
      {"tmp_5f3a9c_x", "tmp_?_x"},
      {"sess:9f8e7d6c", "sess:?"},
      {"shop.orders", "shop.orders"},
      {"db.cafe", "db.?"},
      {"users.2019", "users.?"},
      {"order-items.rev2", "order-items.rev?"},
      {"Hello World", "hello?"},
      {"123", "?"},
      {"_id", "_id"},
      {"_ID", "_id"},
      {"$gt", "$gt"},
      {"$and", "$and"},
      {"$add", "$?"},
      {"$db", "$?"},
      {"$clusterTime", "$clustertime"},
      {"", ""},
      // A hexadecimal run followed by a letter is part of a word.
      {"a_bz", "a_bz"},
      {"x_1abz", "x_?"},
      // A run that ends at a non-separator stops the name at that byte.
      {"a_12 b", "a_?"},
      {"a__1", "a__?"},
      {"_1f", "_?"},
      {"caf\xc3\xa9", "caf?"},
      {"a.b$", "a.?$"},
      // Long runs of letters are lowered eight bytes at a time: the bytes
      // next to the letters in the code table end a run wherever they fall.
      {"updatedAtByUserName", "updatedatbyusername"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"},
      {"abcdefg@", "abcdefg?"},
      {"abcd[efghij", "abcd?"},
      {"abcdefghijklmno`", "abcdefghijklmno?"},
      {"abcdefg_xyz", "abcdefg_xyz"},
      {"abcdefg1xyz", "abcdefg?"},
      {"abc{defghijk", "abc?"},
      {"abcdefgh_9_abcdefghij", "abcdefgh_?_abcdefghij"},
      {"abcdefgh\xc3\xa9"
       "abcdefgh",
       "abcdefgh?"},
      {"abcd\xc3\xa9"
       "fghijkl",
       "abcd?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DigestString(c.in), c.out) << c.in;
  }
}

TEST(NormalizeTest, AppendLeavesEarlierTextAlone) {
  std::string out = "db?.";
  AppendDigestString("_x", out);  // "_" is first in its own output, not in the buffer
  EXPECT_EQ(out, "db?._x");
  out = "x?";
  AppendDigestString("9", out);  // "?" is written although the buffer already ends in one
  EXPECT_EQ(out, "x??");
}

TEST(NormalizeTest, CollapsiblePrefixes) {
  DecodeSettings d;
  ASSERT_TRUE(d.SetCollapsiblePrefixes({"tmp_", "", "cache:"}));
  {
    const testing::ScopedProcessSettings scoped(d);
    EXPECT_EQ(DigestString("tmp_orders_x"), "tmp_?");
    EXPECT_EQ(DigestString("TMP_x"), "tmp_?");
    EXPECT_EQ(DigestString("tmp_"), "tmp_");  // the prefix as the whole name stays
    EXPECT_EQ(DigestString("a_tmp_x"), "a_tmp_?");
    EXPECT_EQ(DigestString("cache:users"), "cache:?");
    EXPECT_EQ(DigestString("tmporders"), "tmporders");
  }

  // A prefix is compared with the lower-case output, so upper case never
  // matches; one without a trailing separator is dropped.
  EXPECT_FALSE(d.SetCollapsiblePrefixes({"Tmp_", "tmp"}));
  const testing::ScopedProcessSettings scoped(d);
  EXPECT_EQ(DigestString("tmp_x"), "tmp_x");
  EXPECT_EQ(DigestString("Tmp_x"), "tmp_x");
}

TEST(NormalizeTest, SkipHex) {
  EXPECT_EQ(skipHex(""), 0u);
  EXPECT_EQ(skipHex("cafe"), 4u);
  EXPECT_EQ(skipHex("12ab_x"), 4u);
  EXPECT_EQ(skipHex("12abz"), 0u);
  EXPECT_EQ(skipHex("_x"), 0u);
  EXPECT_EQ(skipHex("9F "), 2u);
}

TEST(ScrubTest, MetricNameComponent) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"--Host Name.1", "host_name_1"},
      {"", ""},
      {"a__b", "a_b"},
      {"a?b", "a?b"},
      {"eth0:", "eth0_"},
      {"caf\xc3\xa9", "caf_"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.out) << c.in;
}

TEST(ScrubTest, DigestNumbers) {
  EXPECT_EQ(DigestNumbers("a12b3"), "a?b?");
  EXPECT_EQ(DigestNumbers("123"), "?");
  EXPECT_EQ(DigestNumbers("abc"), "abc");
  EXPECT_EQ(DigestNumbers(""), "");
}

TEST(ScrubTest, OriginTag) {
  EXPECT_EQ(ScrubOriginTag("[::1]:40000"), ScrubMetricNameComponent("::1"));
  EXPECT_EQ(ScrubOriginTag("10.1.2.3:40000"), "10_1_2_3");
  EXPECT_EQ(ScrubOriginTag("[]"), "");
  EXPECT_EQ(ScrubOriginTag(""), "");
  EXPECT_EQ(ScrubOriginTag("[fe80::1"), "fe80");  // no "]": cut before the first ":"
  EXPECT_EQ(ScrubOriginTag("Host-A"), "host_a");
}

}  // namespace
}  // namespace nb::digest
