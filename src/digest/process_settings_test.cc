#include "digest/process_settings.h"

#include <gtest/gtest.h>

#include "digest/testing_process_settings.h"
#include "log/log.h"

namespace nb::digest {
namespace {

using std::chrono::milliseconds;

// Overrides nest, each installs a whole value, and each puts back what it
// found, runtime switches included.
TEST(ProcessSettingsTest, OverridesPutBackWhatTheyFound) {
  const DecodeSettings before = Settings();
  const std::chrono::nanoseconds slow = SlowQueryThreshold();
  const bool tagging_disabled = TaggingDisabled();
  {
    const testing::ScopedProcessSettings outer({.max_digest_length = 10});
    (void)ExchangeSlowQueryThreshold(milliseconds(5));
    TaggingDisabled() = !tagging_disabled;
    {
      const testing::ScopedProcessSettings inner({.levels = {kSortNone, kStripNone}});
      EXPECT_EQ(Settings().levels, (Levels{kSortNone, kStripNone}));
      EXPECT_EQ(Settings().max_digest_length, kDefaultMaxDigestLength);
      (void)ExchangeSlowQueryThreshold(milliseconds(7));
      TaggingDisabled() = tagging_disabled;
    }
    EXPECT_EQ(Settings().max_digest_length, 10u);
    EXPECT_EQ(Settings().levels, Levels{});
    EXPECT_EQ(SlowQueryThreshold(), milliseconds(5));
    EXPECT_EQ(TaggingDisabled(), !tagging_disabled);
  }
  EXPECT_TRUE(Settings() == before);
  EXPECT_EQ(SlowQueryThreshold(), slow);
  EXPECT_EQ(TaggingDisabled(), tagging_disabled);
}

// Once start-up has sealed the settings for the decoding threads, nothing
// installs another value, a test override included.
TEST(ProcessSettingsDeathTest, NoInstallOnceSealed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::UseStderr();
        SealDecodeSettings();
        const testing::ScopedProcessSettings late({.max_digest_length = 1});
      },
      ::testing::ExitedWithCode(1), "decode settings changed after decoding started");
}

}  // namespace
}  // namespace nb::digest
