#include "metrics/sketch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "metrics/rate_detector.h"

namespace nb::metrics {
namespace {

using sketch::SeenState;

TEST(Sketch, RowLengthsAreSevenConsecutivePrimesAboveTheScaledCapacity) {
  auto s = sketch::LastSeen32::NewSketch(120);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->RowLengthsOf(), (std::array<uint32_t, 7>{173, 179, 181, 191, 193, 197, 199}));
  EXPECT_EQ((*s)->Capacity(), 122u);  // (173 * 7 + 9) / 10
}

TEST(Sketch, CapacityLimitedByThePrimeTable) {
  EXPECT_TRUE(sketch::LastSeen32::NewSketch(1000000).ok());
  auto big = sketch::Set::NewSketch(1100000);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "NewSketch unsupported size");
  EXPECT_GE(sketch::MaxCapacity(), 1000000u);
  EXPECT_LT(sketch::MaxCapacity(), 1100000u);
  EXPECT_TRUE(sketch::RowLengths(sketch::MaxCapacity()).ok());
  EXPECT_FALSE(sketch::RowLengths(sketch::MaxCapacity() + 1).ok());
  // The table ends below 1498112: asking past its last primes returns fewer.
  EXPECT_EQ(sketch::GetPrimesFrom(1498070, 10), (std::vector<uint32_t>{1498073, 1498097}));
  EXPECT_EQ(sketch::GetPrimesFrom(0, 5), (std::vector<uint32_t>{2, 3, 5, 7, 11}));
  EXPECT_EQ(sketch::GetPrimesFrom(14, 3), (std::vector<uint32_t>{17, 19, 23}));
}

// A sketch of a million slots spans some 40 MB: none of it is resident until
// keys are written, and clearing it gives back what was written.
TEST(Sketch, PagesNeverWrittenCostNoMemory) {
  sketch::Rows<uint32_t> rows(sketch::RowLengths(1000000).value());
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(rows.Row(0).data()) / page * page;
  const auto end = reinterpret_cast<uintptr_t>(rows.Row(sketch::kRows - 1).data() +
                                               rows.Row(sketch::kRows - 1).size());
  const size_t pages = (end - begin + page - 1) / page;
  auto resident = [&] {
    std::vector<unsigned char> in(pages);
    EXPECT_EQ(mincore(reinterpret_cast<void*>(begin), end - begin, in.data()), 0);
    return std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; });
  };
  EXPECT_EQ(resident(), 0);
  const uint64_t keys[] = {1, 77777777, 0xdeadbeefcafe};
  for (uint64_t k : keys) {
    for (int r = 0; r < sketch::kRows; ++r) rows.At(r, k) = 5;
  }
  EXPECT_GT(resident(), 0);
  EXPECT_LT(resident(), static_cast<ptrdiff_t>(pages) / 2);
  rows.Clear();
  EXPECT_EQ(resident(), 0);
  for (uint64_t k : keys) {
    for (int r = 0; r < sketch::kRows; ++r) EXPECT_EQ(rows.At(r, k), 0u);
  }
}

TEST(Sketch, Crc64IsTheXzVariant) {
  const struct {
    const char* in;
    uint64_t want;
  } cases[] = {
      {"", 0},
      {"123456789", 0x995DC9BBDF1939FAull},
      {"a", 0x330284772E652B05ull},
  };
  for (const auto& c : cases) EXPECT_EQ(sketch::Crc64(c.in), c.want) << c.in;
}

TEST(Sketch, LastSeen32KeepsTheLatestTime) {
  auto s = sketch::LastSeen32::NewSketch(100).value();
  EXPECT_EQ(s->Lookup(42), 0u);
  EXPECT_FALSE(s->Update(42, 50));
  EXPECT_TRUE(s->Update(42, 60));
  EXPECT_EQ(s->Lookup(42), 60u);
  EXPECT_EQ(s->LookupAndUpdate(42, 70), 60u);
  EXPECT_EQ(s->LookupAndUpdate(7, 80), 0u);
  EXPECT_EQ(s->Lookup(42), 70u);
  s->Reset();
  EXPECT_EQ(s->Lookup(42), 0u);
  EXPECT_EQ(s->String().substr(0, 12), "Modulus 149:");
}

// A key's slots found once read and write as Lookup and Update do, with
// colliding keys in a small sketch (rows of 2 to 17 slots).
TEST(Sketch, LastSeen32SlotsActAsLookupThenUpdate) {
  auto by_slots = sketch::LastSeen32::NewSketch(1).value();
  auto by_calls = sketch::LastSeen32::NewSketch(1).value();
  uint64_t key = 0x9e3779b97f4a7c15u;
  for (uint32_t t = 1; t <= 300; ++t) {
    key = key * 6364136223846793005u + 1442695040888963407u;
    const sketch::LastSeen32::Slots slots = by_slots->SlotsOf(key);
    ASSERT_EQ(slots.Least(), by_calls->Lookup(key)) << t;
    if (t % 3 != 0) {  // some look-ups are not followed by an update
      slots.Set(t);
      by_calls->Update(key, t);
    }
  }
  EXPECT_EQ(by_slots->String(), by_calls->String());
}

TEST(Sketch, SetRemembersFingerprints) {
  auto s = sketch::Set::NewSketch(100).value();
  EXPECT_EQ(s->Update(99), SeenState::kNew);
  EXPECT_EQ(s->Update(99), SeenState::kSeen);
  // A key with zero low bits is told apart by its high bits: 5 << 32 and 7 << 32
  // share their slots only by chance, never their fingerprint.
  EXPECT_EQ(s->Update(5ull << 32), SeenState::kNew);
  EXPECT_EQ(s->Update(5ull << 32), SeenState::kSeen);
  EXPECT_EQ(s->UpdateBytes("1:db:app"), SeenState::kNew);
  EXPECT_EQ(s->UpdateBytes("1:db:app"), SeenState::kSeen);
}

TEST(Sketch, SetWithAllSlotsTakenByOthersIsPossiblyNew) {
  auto s = sketch::Set::NewSketch(1).value();  // rows of 2, 3, 5, 7, 11, 13, 17
  const uint64_t product = 2ull * 3 * 5 * 7 * 11 * 13 * 17;
  EXPECT_EQ(s->Update(1), SeenState::kNew);
  // Same slot in every row, different fingerprint.
  EXPECT_EQ(s->Update(1 + product), SeenState::kPossiblyNew);
}

TEST(Sketch, LastSeen32PTellsSeenFromCollision) {
  auto s = sketch::LastSeen32P::NewSketch(1).value();
  const uint64_t product = 2ull * 3 * 5 * 7 * 11 * 13 * 17;
  auto first = s->LookupAndUpdate(1, 100);
  EXPECT_EQ(first.state, SeenState::kNew);
  EXPECT_EQ(first.value, 0u);
  auto again = s->LookupAndUpdate(1, 130);
  EXPECT_EQ(again.state, SeenState::kSeen);
  EXPECT_EQ(again.value, 100u);
  auto other = s->LookupAndUpdate(1 + product, 140);
  EXPECT_EQ(other.state, SeenState::kPossiblyNew);
  EXPECT_EQ(other.value, 130u);
  // Values never go back in time: an older value is stored as the latest one.
  EXPECT_EQ(s->LookupAndUpdate(1 + product, 120).value, 140u);
}

TEST(Detector, StreakOfHighBucketsMakesAHighRate) {
  const base::Ts start = 900000;  // a bucket boundary (900000 / 90 = 10000)
  Detector d(10, start);
  std::vector<bool> high;
  std::vector<int> streak;
  for (base::Ts t = start; t < start + 90 * 6; ++t) {
    for (int i = 0; i < 20; ++i) d.Inc(1, t);
    if ((t - start) % 90 == 0) {
      high.push_back(d.HighRate());
      streak.push_back(d.iterations_over_threshold());
    }
  }
  // Rollovers at each bucket start; the first comes at the very first event.
  EXPECT_EQ(streak, (std::vector<int>{0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(high, (std::vector<bool>{false, false, false, false, true, true}));
  EXPECT_DOUBLE_EQ(d.RealRate(), 20);
  EXPECT_DOUBLE_EQ(d.Rate(), 20);
  // A bucket at half the rate: the average drops by 10 at its rollover.
  for (base::Ts t = start + 540; t < start + 630; ++t) d.Inc(10, t);
  d.Inc(1, start + 630);
  EXPECT_FALSE(d.HighRate());
  EXPECT_DOUBLE_EQ(d.decay(), -10);
  EXPECT_DOUBLE_EQ(d.Rate(), 9);  // held just below the threshold while not high
  EXPECT_EQ(d.String(), "10.00\t-10.00\t6\tfalse");
}

TEST(Detector, PrimedAfterTwoQuietBucketsOrFourAnyway) {
  Detector d(10, 1000);
  EXPECT_FALSE(d.Primed(1000 + 179));
  EXPECT_TRUE(d.Primed(1000 + 180));
}

TEST(TagRate, PairCountsAgainOnlyAfterTheTimeThreshold) {
  auto d = TagRateDetector::NewDetector(100, 60, 10, 0).value();
  // All in one bucket; count what reached the rate detector at the next rollover.
  d->AddTag("app", "web", 100);
  d->AddTag("app", "web", 130);                // seen 30 s ago: not new
  d->AddTag("app", "web", 160);                // 60 s since 100 (the sketch holds 130): not new
  d->AddTag("app", "api", 170);                // a new pair
  d->AddTag("x", "y", 200);                    // rolls over: 100..179 is one bucket (90..179)
  EXPECT_DOUBLE_EQ(d->RealRate(), 2.0 / 2.0);  // 2 new pairs over 2 seconds with events
  d->AddTag("app", "web", 230);                // 70 s after 160: new again
  d->AddTag("q", "q", 270);                    // rollover: bucket 180..269
  EXPECT_DOUBLE_EQ(d->RealRate(), 2.0 / 2.0);
}

}  // namespace
}  // namespace nb::metrics
