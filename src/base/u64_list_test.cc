#include "base/u64_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/internal_error.h"

namespace nb::base {
namespace {

// Values from the front (oldest) to the back, walking next links.
std::vector<uint64_t> Contents(const U64List& l) {
  std::vector<uint64_t> out;
  U64List::IdxType s = l.Front();
  for (uint32_t i = 0; i < l.Len(); ++i, s = l.Next(s)) out.push_back(l.Get(s));
  // The circle closes: the slot after the back is the front again.
  if (!l.IsEmpty()) {
    EXPECT_EQ(l.Next(l.Back()), l.Front());
  }
  return out;
}

TEST(U64List, CapacityOne) {
  U64List l(1);
  U64List::IdxType a = l.PushBack(7);
  l.MoveToBack(a);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.Remove(a), 7u);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.Front(), U64List::kNoSlot);
}

TEST(U64List, MoveToBackAndForceBackEvictOldest) {
  U64List l(3);
  U64List::IdxType a = l.PushBack(1);
  l.PushBack(2);
  l.PushBack(3);
  l.MoveToBack(a);  // front simply advances
  EXPECT_EQ(Contents(l), (std::vector<uint64_t>{2, 3, 1}));
  U64List::Forced f = l.ForceBack(4);
  EXPECT_EQ(f.evicted_value, 2u);
  EXPECT_EQ(Contents(l), (std::vector<uint64_t>{3, 1, 4}));
  l.MoveToBack(a);  // now a middle element: unlinked and relinked
  EXPECT_EQ(Contents(l), (std::vector<uint64_t>{3, 4, 1}));
  U64List::Forced g = l.ForceBack(5);
  EXPECT_EQ(g.evicted_value, 3u);
  EXPECT_EQ(g.slot, g.evicted_slot);  // the freed slot is taken again at once
}

TEST(U64List, RemovedSlotIsReusedFirst) {
  U64List l(4);
  l.PushBack(1);
  U64List::IdxType b = l.PushBack(2);
  l.PushBack(3);
  EXPECT_EQ(l.Remove(b), 2u);
  EXPECT_EQ(l.PushBack(9), b);
  EXPECT_EQ(Contents(l), (std::vector<uint64_t>{1, 3, 9}));
  EXPECT_EQ(l.SpaceLeft(), 1u);
}

TEST(U64List, RemovingTheFrontAdvancesIt) {
  U64List l(3);
  U64List::IdxType a = l.PushBack(1);
  l.PushBack(2);
  l.Remove(a);
  EXPECT_EQ(Contents(l), (std::vector<uint64_t>{2}));
}

TEST(U64List, MisuseIsAnInternalError) {
  EXPECT_THROW(U64List(0), InternalError);
  U64List l(2);
  EXPECT_THROW(l.Remove(0), InternalError);
  U64List::IdxType a = l.PushBack(1);
  l.Remove(a);
  EXPECT_THROW(l.Remove(a), InternalError);
  EXPECT_THROW(l.Remove(5), InternalError);
  l.PushBack(1);
  l.PushBack(2);
  EXPECT_THROW(l.PushBack(3), InternalError);
}

}  // namespace
}  // namespace nb::base
