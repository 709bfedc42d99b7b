#include "log/log.h"

#include <gtest/gtest.h>

namespace nb::log {
namespace {

TEST(Log, SourceLevelStoresDebug) {
  SetLevel(7);
  EXPECT_EQ(Level(), kDebug);
  SetLevel(99);
  EXPECT_EQ(Level(), kDebug);
  SetLevel(-3);
  EXPECT_EQ(Level(), kDisabled);
  SetLevel(kInfo);
  testing::internal::CaptureStderr();
  Printf("hello {} {}", 1, "x");
  Debugf("hidden {}", 2);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[INFO] pid["), std::string::npos) << out;
  EXPECT_NE(out.find("] hello 1 x\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace nb::log
