/*
 * Checks U64Lru through String, which lists values newest first, covering adds, refreshes,
 * evictions and explicit removal.
 */
#include "base/u64_lru.h"

#include <gtest/gtest.h>

namespace nb::base {
namespace {

TEST(U64Lru, PushRefreshesAndEvictsOldest) {
  U64Lru lru(3);
  EXPECT_EQ(lru.Push(5), std::make_pair(uint64_t{0}, LruResult::kAdded));
  lru.Push(7);
  lru.Push(9);
  EXPECT_EQ(lru.String(), "9 7 5");
  EXPECT_EQ(lru.Push(5), std::make_pair(uint64_t{0}, LruResult::kExisted));
  EXPECT_EQ(lru.String(), "5 9 7");
  // Refreshing 5 left 7 as the oldest, so pushing 11 into the full set of three evicts 7.
  EXPECT_EQ(lru.Push(11), std::make_pair(uint64_t{7}, LruResult::kEvicted));
  EXPECT_FALSE(lru.Contains(7));
  EXPECT_EQ(lru.String(), "11 5 9");
  EXPECT_EQ(lru.Len(), 3u);
  EXPECT_EQ(lru.Cap(), 3u);
}

TEST(U64Lru, Evict) {
  U64Lru lru(2);
  EXPECT_EQ(lru.String(), "");
  lru.Push(1);
  lru.Push(2);
  EXPECT_FALSE(lru.Evict(3));
  EXPECT_EQ(lru.String(), "2 1");
  EXPECT_TRUE(lru.Evict(2));
  EXPECT_EQ(lru.String(), "1");
  // The freed room takes a new value without evicting.
  EXPECT_EQ(lru.Push(4).second, LruResult::kAdded);
  EXPECT_EQ(lru.String(), "4 1");
}

}  // namespace
}  // namespace nb::base
