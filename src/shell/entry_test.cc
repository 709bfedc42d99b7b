#include "shell/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "log/log.h"

namespace nb::shell {

// Outside the anonymous namespace, so that the stack names it.
[[gnu::noinline]] int ThrowFromTheEntry() { throw std::runtime_error("boom"); }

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

// Runs CatchPanic on a thread of its own, as main() runs it: the death test
// statement itself sits inside a catch of the test framework.
void RunEntry(std::function<int()> entry) {
  std::thread([&] { (void)CatchPanic(entry); }).join();
}

TEST(EntryDeathTest, UnexpectedFailuresExit125WithTheStackOfTheThrow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EQ(CatchPanic([] { return 3; }), 3);
  // The stack is taken before anything is unwound, so the throw is on it.
  EXPECT_EXIT(RunEntry(ThrowFromTheEntry), testing::ExitedWithCode(125),
              R"(\[FATAL\] pid\[[0-9]+\] PANIC: boom .*ThrowFromTheEntry)");
  EXPECT_EXIT(RunEntry([] {
                std::thread([] { (void)ThrowFromTheEntry(); }).join();
                return 0;
              }),
              testing::ExitedWithCode(125), "PANIC: boom .*ThrowFromTheEntry");
  // The agent-level form keeps the process id below INFO too.
  EXPECT_EXIT(
      {
        log::SetLevel(3);
        RunEntry([]() -> int { throw std::runtime_error("quiet"); });
      },
      testing::ExitedWithCode(125), R"(\[FATAL\] pid\[[0-9]+\] PANIC: quiet)");
}

TEST(EntryDeathTest, PanicExitsEvenWhenTheLogBlocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Standard error becomes a full pipe nobody reads: the PANIC line
        // never gets written. The alarm only bounds a hang.
        int p[2];
        if (::pipe(p) != 0) std::_Exit(1);
        ::fcntl(p[1], F_SETFL, O_NONBLOCK);
        std::string block(4096, 'x');
        while (::write(p[1], block.data(), block.size()) > 0) {
        }
        ::fcntl(p[1], F_SETFL, 0);
        ::dup2(p[1], 2);
        ::alarm(30);
        RunEntry([]() -> int { throw std::runtime_error("stuck"); });
      },
      testing::ExitedWithCode(125), "");
}

}  // namespace
}  // namespace nb::shell
