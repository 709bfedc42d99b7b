#include "digest/digest_id.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nb::digest {
namespace {

TEST(DigestIDTest, FirstEightBytesOfMd5BigEndian) {
  EXPECT_EQ(DigestID("kill cursors"), 0xe059bfb297bde0ecULL);
  EXPECT_EQ(DigestID(""), 0xd41d8cd98f00b204ULL);  // MD5 of nothing
  EXPECT_EQ(DigestID("abc"), 0x900150983cd24fb0ULL);
}

TEST(DigestIDTest, SameTextSameIdOnEveryThread) {
  std::vector<uint64_t> ids(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&ids, i] {
      for (int n = 0; n < 1000; ++n) ids[i] = DigestID("orders.find(filter:{status:?})");
    });
  }
  for (auto& t : threads) t.join();
  for (uint64_t id : ids) EXPECT_EQ(id, DigestID("orders.find(filter:{status:?})"));
}

// A remembered identifier stands for its text only: a text that differs in a
// byte, is shorter or longer, is hashed; another thread remembers nothing.
TEST(DigestIDTest, ARememberedIdServesOnlyTheSameText) {
  const uint64_t abc = DigestID("abc");
  std::thread([] {
    RememberDigestID("abc", 42);  // not the text's: shows where the remembered one is used
    EXPECT_EQ(DigestID("abc"), 42u);
    EXPECT_EQ(DigestID("abd"), 0x4911e516e5aa21d3ULL);
    EXPECT_EQ(DigestID("ab"), 0x187ef4436122d1ccULL);
    EXPECT_EQ(DigestID("abcd"), 0xe2fc714c4727ee93ULL);
    EXPECT_EQ(DigestID(""), 0xd41d8cd98f00b204ULL);
  }).join();
  EXPECT_EQ(DigestID("abc"), abc);
  EXPECT_EQ(abc, 0x900150983cd24fb0ULL);
}

}  // namespace
}  // namespace nb::digest
