#include "shell/entry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace nb::shell {
namespace {

TEST(EntryTest, CleanBindings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"10.0.0.1:27017,10.0.0.1:28017", "10.0.0.1:27017"},
      {"10.0.0.1:27017,10.0.0.2:28017", "10.0.0.1:27017,10.0.0.2:28017"},
      {"10.0.0.1:27017,10.0.0.1:27017", "10.0.0.1:27017"},
      {"10.0.0.1:28017", "10.0.0.1:28017"},
      {"nonsense", "nonsense"},  // a single entry is never examined
      {"", ""},
      {"[::1]:27017,[::1]:28017", "[::1]:27017"},
      {"::1:27017,::1:28017", "::1:27017"},
      // 64537 - 1000 wraps round to 63537.
      {"h:63537,h:64537,h:80", "h:80,h:63537"},
      // Order is not kept when something was removed, only when nothing was.
      {"b:2,a:1", "b:2,a:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanBindings(c.in), c.out) << c.in;
}

TEST(EntryDeathTest, InvalidBindingsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string in;
    std::string message;
  };
  const Case cases[] = {
      {"10.0.0.1:27017,10.0.0.1:0", R"(invalid binding port \(10.0.0.1:0\))"},
      {"10.0.0.1:70000,10.0.0.1:27017", R"(invalid binding port \(10.0.0.1:70000\))"},
      {"10.0.0.1:27017,10.0.0.1:x", R"(invalid binding port \(10.0.0.1:x\))"},
      {"10.0.0.1:27017,10.0.0.1", R"(invalid binding \(10.0.0.1\))"},
      {"10.0.0.1:27017,:27018", R"(invalid binding \(:27018\))"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT((void)CleanBindings(c.in), testing::ExitedWithCode(1), c.message) << c.in;
  }
}

TEST(EntryDeathTest, UnexpectedFailuresExit125) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EQ(CatchPanic([] { return 3; }), 3);
  EXPECT_EXIT(CatchPanic([]() -> int { throw std::runtime_error("boom"); }),
              testing::ExitedWithCode(125), "PANIC: boom");
  EXPECT_EXIT(CatchPanic([] {
                std::thread([] { throw std::logic_error("in a task"); }).join();
                return 0;
              }),
              testing::ExitedWithCode(125), "PANIC: in a task");
}

}  // namespace
}  // namespace nb::shell
