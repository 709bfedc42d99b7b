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

}  // namespace
}  // namespace nb::digest
