#include "base/ts.h"

#include <gtest/gtest.h>

#include "base/md5.h"

namespace nb::base {
namespace {

TEST(Md5, KnownDigest) {
  Md5Sum sum = Md5(AsBytes("abc"));
  EXPECT_EQ(LoadBE64(sum.data()), 0x900150983cd24fb0u);
  EXPECT_EQ(LoadBE64(sum.data() + 8), 0xd6963f7d28e17f72u);
}

TEST(RandomlyWithinNext, MatchesReferenceValues) {
  // Reference values computed independently from the same hashing rule.
  struct Case {
    Ts t;
    uint32_t n;
    std::optional<uint32_t> offset;
    Ts want;
  };
  const Case cases[] = {
      {1700000000, 60, std::nullopt, 1700000027},
      {1700000000, 60, 7, 1700000052},
      {0, 1000, std::nullopt, 564},
      {4294967295u, 3600, 2, 2613},  // t + offset and the result wrap like the 32-bit stamp
      {1765000000, 1, std::nullopt, 1765000000},
      {1765000000, 0, std::nullopt, 1765000000},  // no window: no spread
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RandomlyWithinNext(c.t, c.n, c.offset), c.want) << c.t << " " << c.n;
  }
}

TEST(Ts, TimeIsTheStampInSeconds) {
  EXPECT_EQ(std::chrono::system_clock::to_time_t(Time(1700000000)), 1700000000);
}

}  // namespace
}  // namespace nb::base
