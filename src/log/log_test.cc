/*
 * Tests the process-wide logger by capturing standard error around each write and matching it
 * against regular expressions that start with a time-stamp pattern. Every test sets a level first.
 * The fixture's TearDown puts the level back to kInfo and the sink back on stderr, so no setting
 * leaks into the next test. Cases cover which levels print, the pid and file:line prefixes, how
 * the plain and line forms join arguments, once-only messages, panics, log-file output from
 * several threads and, in death tests, the exit status of the fatal writers.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/internal_error.h"

namespace nb::log {
namespace {

// Whole-string match rather than search, so a pattern must account for every byte, including the
// final line end.
bool Matches(const std::string& text, const std::string& re) {
  return std::regex_match(text, std::regex(re));
}

class LogTest : public testing::Test {
 protected:
  // Level and sink are process-wide, so each test's changes are undone here.
  void TearDown() override {
    SetLevel(kInfo);
    UseStderr();
  }

  // Returns exactly what write produced on stderr; an empty result means the write was filtered
  // out by the level.
  static std::string Captured(const std::function<void()>& write) {
    testing::internal::CaptureStderr();
    write();
    return testing::internal::GetCapturedStderr();
  }
};

// Date, time and one blank; every expected line is built by prefixing this.
constexpr char kStamp[] = R"(\d\d\d\d/\d\d/\d\d \d\d:\d\d:\d\d )";

TEST_F(LogTest, SourceLevelStoresDebug) {
  // Per these checks, 7 reads back as kDebug, any larger value is clamped to kDebug, and a
  // negative value becomes kDisabled.
  SetLevel(7);
  EXPECT_EQ(Level(), kDebug);
  SetLevel(99);
  EXPECT_EQ(Level(), kDebug);
  SetLevel(-3);
  EXPECT_EQ(Level(), kDisabled);
  SetLevel(kInfo);
  EXPECT_EQ(Level(), kInfo);
}

TEST_F(LogTest, LineFormatPerLevel) {
  const std::string pid = std::to_string(getpid());
  struct Case {
    int level;
    std::function<void()> write;
    std::string want;  // regular expression for the whole output; "" = nothing
  };
  // At level 3 lines carry no pid while at 4 and above they do, as the WARN and INFO patterns
  // show; level 0 silences even Errorf.
  const Case cases[] = {
      {3, [] { Println("quiet"); }, ""},
      {3, [] { Warnf("disk {}", "full"); }, std::string(kStamp) + R"(\[WARN\] disk full\n)"},
      {4, [] { Printf("up {}", 1); },
       std::string(kStamp) + R"(\[INFO\] pid\[)" + pid + R"(\] up 1\n)"},
      {4, [] { Debugf("hidden"); }, ""},
      {4, [] { Writef(kVerbose, "hidden"); }, ""},
      {5, [] { Writef(kVerbose, "v"); }, std::string(kStamp) + R"(\[VERBOSE\] pid\[\d+\] v\n)"},
      {2, [] { Errorf("bad"); }, std::string(kStamp) + R"(\[ERROR\] bad\n)"},
      {0,
       [] {
         Errorf("x");
         Warn("x");
         Print("x");
       },
       ""},
      // A message that already ends a line gets no second line end.
      {4, [] { Print("two\n"); }, std::string(kStamp) + R"(\[INFO\] pid\[\d+\] two\n)"},
  };
  for (const Case& c : cases) {
    SetLevel(c.level);
    std::string out = Captured(c.write);
    if (c.want.empty()) {
      EXPECT_EQ(out, "") << "level " << c.level;
    } else {
      EXPECT_TRUE(Matches(out, c.want)) << "level " << c.level;
    }
  }
}

TEST_F(LogTest, SourcePositionsAtLevelSeven) {
  SetLevel(7);
  int line = 0;
  std::string out = Captured([&] {
    // Set on the line just before the call, so the expected position is the Debugf line; inserting
    // a line between the two breaks the test.
    line = __LINE__ + 1;
    Debugf("first {}", 1);
  });
  EXPECT_TRUE(Matches(out, std::string(kStamp) + "log_test\\.cc:" + std::to_string(line) +
                               R"(: \[DEBUG\] pid\[\d+\] first 1\n)"))
      << out;
  out = Captured([&] {
    line = __LINE__ + 1;
    Println("second", 2);
  });
  // Search, not match: only the file:line prefix and the level tag are checked here.
  EXPECT_TRUE(
      std::regex_search(out, std::regex("log_test\\.cc:" + std::to_string(line) + R"(: \[INFO\])")))
      << out;

  SetLevel(6);  // any other level turns positions off again
  out = Captured([] { Debugf("third"); });
  EXPECT_TRUE(Matches(out, std::string(kStamp) + R"(\[DEBUG\] pid\[\d+\] third\n)")) << out;
}

TEST_F(LogTest, PlainAndLineForms) {
  SetLevel(3);  // no pid, so the message is easy to read off
  struct Case {
    std::function<void()> write;
    std::string message;
  };
  // Text arguments (literals, std::string, char) get no blank beside them while numbers and bools
  // do; the ln forms put a blank between every pair, and Writeln prints kWarn as its number.
  const Case cases[] = {
      {[] { Warn("took", 5, "ms"); }, "took5ms"},  // no blank next to text
      {[] { Warn(1, 2, 3.5); }, "1 2 3.5"},        // blanks between non-text
      {[] { Warn(std::string("a"), "b", 'c'); }, "abc"},
      {[] { Warn(true, "x", false); }, "truexfalse"},
      {[] { Warnln("took", 5, "ms"); }, "took 5 ms"},
      {[] { Writeln(kWarn, "lvl", kWarn); }, "lvl 3"},
  };
  for (const Case& c : cases) {
    std::string out = Captured(c.write);
    // Everything before the first '[' is the time stamp, so cutting there leaves only the level
    // tag and the message.
    EXPECT_EQ(out.substr(out.find('[')), "[WARN] " + c.message + "\n") << c.message;
  }
  EXPECT_EQ(Captured([] { Debugln("x"); }), "");
}

TEST_F(LogTest, LoggerForwards) {
  SetLevel(4);
  // A default-constructed Logger follows the same level and sink as the free functions, so its
  // Debug call prints nothing at level 4.
  Logger logger;
  std::string out = Captured([&] {
    logger.Printf("a{}", 1);
    logger.Warnln("b", 2);
    logger.Debug("hidden");
  });
  EXPECT_TRUE(Matches(out, std::string(kStamp) + R"(\[INFO\] pid\[\d+\] a1\n)" + kStamp +
                               R"(\[WARN\] pid\[\d+\] b 2\n)"))
      << out;
}

TEST_F(LogTest, OncePerDistinctText) {
  // Each distinct formatted text is written once: across three passes the two opcodes appear once
  // each, and the kDebug call is below the current level, so it prints nothing.
  std::string out = Captured([] {
    for (int i = 0; i < 3; ++i) {
      Oncef(kWarn, "unknown opcode {}", 2013);
      Oncef(kWarn, "unknown opcode {}", 2014);
    }
    Oncef(kDebug, "below the level {}", 1);
  });
  // A flood of distinct texts does not grow memory without end: the oldest
  // are forgotten and may be logged again.
  for (int i = 0; i < 5000; ++i) FirstTime("flood " + std::to_string(i));
  // After 5000 later texts "flood 0" has been forgotten and counts as new again, while the most
  // recent one is still remembered.
  EXPECT_TRUE(FirstTime("flood 0"));
  EXPECT_FALSE(FirstTime("flood 4999"));
  EXPECT_TRUE(Matches(out, std::string(kStamp) + R"(\[WARN\] pid\[\d+\] unknown opcode 2013\n)" +
                               kStamp + R"(\[WARN\] pid\[\d+\] unknown opcode 2014\n)"))
      << out;
}

TEST_F(LogTest, PanicThrowsWithTheMessage) {
  SetLevel(2);
  std::string out = Captured([] {
    EXPECT_THROW(
        {
          try {
            // Panicf writes a FATAL line and throws InternalError whose what() is the bare
            // message, without the stamp or tag.
            Panicf("state {}", 7);
          } catch (const base::InternalError& e) {
            EXPECT_STREQ(e.what(), "state 7");
            // Rethrown so that EXPECT_THROW still sees the exception type after the message check.
            throw;
          }
        },
        base::InternalError);
  });
  EXPECT_TRUE(Matches(out, std::string(kStamp) + R"(\[FATAL\] state 7\n)")) << out;

  SetLevel(1);  // not written below ERROR, still raised
  out = Captured([] { EXPECT_THROW(Panicln("gone", 1), base::InternalError); });
  EXPECT_EQ(out, "");
}

// Lines from many threads reach the log file whole, across rotations.
TEST_F(LogTest, LogfileTakesWholeLinesFromManyThreads) {
  char tmpl[] = "/tmp/log_test.XXXXXX";
  // mkdtemp rewrites the XXXXXX in tmpl with the name of the directory it created.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  // A log path inside a directory that does not exist must be reported as an error.
  ASSERT_FALSE(UseLogfile((dir / "missing" / "a.log").string(), {}).ok());
  // Each line is about 75 bytes, so 800 of them come to some 60 KB; a MaxSize of 5000 forces many
  // rotations while the threads write.
  ASSERT_TRUE(UseLogfile((dir / "a.log").string(), {.MaxSize = 5000}).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Printf("thread {} line {:03} {}", t, i, std::string(20, '.'));
    });
  }
  for (auto& th : threads) th.join();
  // Switch the sink back so that no more lines reach the directory before it is read and removed.
  UseStderr();

  int lines = 0;
  int files = 0;
  const std::regex want(std::string(kStamp) + R"(\[INFO\] pid\[\d+\] thread \d line \d{3} \.{20})");
  // Every file, the current one and each backup, may hold only whole lines; a torn or interleaved
  // write would fail the regex.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++files;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line); ++lines) {
      ASSERT_TRUE(std::regex_match(line, want)) << e.path() << ": " << line;
    }
  }
  // 4 threads times 200 lines: none may be lost across rotations, and more than one file shows
  // that rotation happened.
  EXPECT_EQ(lines, 800);
  EXPECT_GT(files, 1);
  std::filesystem::remove_all(dir);
}

TEST_F(LogTest, LevelNameOutOfRangeIsAProgrammingError) {
  EXPECT_EQ(LevelName(kSource), "SOURCE");
  // kSource is the highest valid level; 8 and -1 fall outside the range and throw.
  EXPECT_THROW(LevelName(8), base::InternalError);
  EXPECT_THROW(LevelName(-1), base::InternalError);
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, FatalExitsWithStatusOne) {
  // The threadsafe style re-runs the test binary for each death test, which matters because an
  // earlier test in this process started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // At level 0 Fatal writes nothing, hence "^$", yet it still exits with status 1.
  EXPECT_EXIT(
      {
        SetLevel(0);
        Fatal("nothing written");
      },
      testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(
      {
        SetLevel(4);
        Fatalf("cannot open {}", "x");
      },
      testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] cannot open x)");
}

TEST_F(LogDeathTest, FatalExitUsesTheGivenStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetLevel(4);
        FatalExit(7, "failed to get {}", "config");
      },
      testing::ExitedWithCode(7), R"(\[FATAL\] pid\[[0-9]+\] failed to get config)");
}

TEST_F(LogDeathTest, AgentLevelFatalLinesAlwaysNameTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Below INFO ordinary lines drop the process id; the agent-level fatal exit
  // keeps it at every level but DISABLED, and the logger's own Fatal follows
  // the level.
  for (int level : {1, 3, 4}) {
    EXPECT_EXIT(
        {
          SetLevel(level);
          FatalExit(3, "api-token flag required.");
        },
        testing::ExitedWithCode(3), R"(\[FATAL\] pid\[[0-9]+\] api-token flag required\.)")
        << level;
  }
  // The logger's own Fatalf follows the level, so at 3 its line has no pid.
  EXPECT_EXIT(
      {
        SetLevel(3);
        Fatalf("binding flag required.");
      },
      testing::ExitedWithCode(1), R"(\[FATAL\] binding flag required\.)");
  EXPECT_EXIT(
      {
        SetLevel(0);
        FatalExit(9, "need to run as root / elevated admin");
      },
      testing::ExitedWithCode(9), "^$");
}

}  // namespace
}  // namespace nb::log
