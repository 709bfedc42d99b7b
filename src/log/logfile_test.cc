/*
 * Exercises LogFileWriter in a fresh temporary directory per test, with a clock the fixture drives
 * through now_, so backup names are predictable. The tests cover where rotation happens, backup
 * naming within and across minutes, pruning, continuing a counter left on disk, ignoring
 * look-alike names, reopening after outside removal or renaming, the file mode, open errors, and
 * redirection of the standard streams.
 */
#include "log/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace nb::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2024-01-02 03:04:05 UTC
const system_clock::time_point kT0 = system_clock::from_time_t(1704164645);

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logfile_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The log file sits directly in the directory, so Others() sees every backup next to it.
    path_ = (dir_ / "agent_7.log").string();
  }
  // Removes the log file, its backups and any planted names after each test.
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<LogFileWriter> Open(LogFileWriter::Options options) {
    // The clock reads now_ on each call, so a test can advance time between writes.
    auto w = LogFileWriter::Open(path_, options, [this] { return now_; });
    EXPECT_TRUE(w.ok()) << w.error();
    // Returns null on failure; the EXPECT has already reported the error.
    return w.ok() ? std::move(w).value() : nullptr;
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // Names in the directory other than the log file itself.
  std::set<std::string> Others() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      // Compared as full paths, so only the live log file itself is skipped.
      if (e.path() != path_) names.insert(e.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
  std::string path_;
  system_clock::time_point now_ = kT0;
};

TEST_F(LogFileTest, RotatesBeforeAWriteThatWouldPassMaxSize) {
  Put(path_, std::string(90, 'a'));
  auto w = Open({.MaxSize = 100});
  ASSERT_TRUE(w->Write(std::string(10, 'b')).ok());  // exactly 100: stays
  EXPECT_TRUE(Others().empty());
  // 100 + 20 exceeds 100, so the full file becomes the backup and "c" starts the new one.
  ASSERT_TRUE(w->Write(std::string(20, 'c')).ok());
  EXPECT_EQ(Others(), std::set<std::string>{"agent_7.log.20240102.0304"});
  EXPECT_EQ(Read(path_ + ".20240102.0304"), std::string(90, 'a') + std::string(10, 'b'));
  EXPECT_EQ(Read(path_), std::string(20, 'c'));
}

TEST_F(LogFileTest, NoRotationWithoutMaxSize) {
  auto w = Open({});
  // MaxSize 0 never rotates: 100 writes of 1000 bytes all stay in one 100000-byte file.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->Write(std::string(1000, 'x')).ok());
  EXPECT_TRUE(Others().empty());
  EXPECT_EQ(fs::file_size(path_), 100000u);
}

TEST_F(LogFileTest, BackupNamesWithinAMinuteAndPruning) {
  auto w = Open({.MaxSize = 10, .MaxBackups = 2});
  // After the first call, each 8-byte write finds 8 bytes in place, and 16 > 10, so every later
  // call rotates.
  auto rotate = [&] { ASSERT_TRUE(w->Write(std::string(8, 'x')).ok()); };
  rotate();  // fills the new file
  rotate();
  EXPECT_EQ(Others(), (std::set<std::string>{"agent_7.log.20240102.0304"}));
  now_ += std::chrono::seconds(30);  // same minute
  rotate();
  EXPECT_EQ(Others(),
            (std::set<std::string>{"agent_7.log.20240102.0304", "agent_7.log.20240102.0304.1"}));
  rotate();  // the oldest goes so that two remain
  EXPECT_EQ(Others(),
            (std::set<std::string>{"agent_7.log.20240102.0304.1", "agent_7.log.20240102.0304.2"}));
  now_ += std::chrono::hours(24 * 365);  // a new minute starts without a counter
  rotate();
  EXPECT_EQ(Others(),
            (std::set<std::string>{"agent_7.log.20240102.0304.2", "agent_7.log.20250101.0304"}));
}

TEST_F(LogFileTest, ContinuesTheCounterOfAnEarlierRun) {
  // The ".3" backup lies in the clock's own minute and is the newest, so the next backup must
  // continue at ".4".
  Put(path_ + ".20240102.0304.3", "old");
  Put(path_ + ".20240102.0259", "older");
  Put(path_, std::string(10, 'x'));
  auto w = Open({.MaxSize = 10});
  // The file already holds 10 bytes, so even a single byte rotates on the first write.
  ASSERT_TRUE(w->Write("y").ok());
  EXPECT_TRUE(fs::exists(path_ + ".20240102.0304.4"));
  EXPECT_EQ(Read(path_ + ".20240102.0304.3"), "old");
}

TEST_F(LogFileTest, OnlyWellFormedNamesAreBackups) {
  // Each name either lacks the "agent_7.log." prefix or fails the
  // eight-digits-dot-four-digits-optional-counter form.
  const std::set<std::string> strangers = {
      "agent_7.log.backup",         "agent_7.log.2024.0304",     "agent_7.log.20240102.0304x",
      "agent_7.log.20240102.0304.", "agent_7.log.2024010x.0304", "agent_7.logs.20240102.0304"};
  for (const auto& name : strangers) Put(dir_ / name, "keep");
  // With MaxSize 1 even an empty file is too full for a 2-byte write, so each write rotates, one
  // minute apart; MaxBackups 1 deletes every earlier backup before each rename.
  auto w = Open({.MaxSize = 1, .MaxBackups = 1});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(w->Write("zz").ok());
    now_ += std::chrono::minutes(1);
  }
  std::set<std::string> want = strangers;
  want.insert("agent_7.log.20240102.0306");  // MaxBackups 1: only the latest stays
  EXPECT_EQ(Others(), want);
  for (const auto& name : strangers) EXPECT_EQ(Read(dir_ / name), "keep") << name;
}

TEST_F(LogFileTest, ReopensWhenRemovedOrMovedFromOutside) {
  auto w = Open({});
  ASSERT_TRUE(w->Write("one\n").ok());
  fs::remove(path_);
  // The path has no file now, so prepare reopens it and creates a new one.
  ASSERT_TRUE(w->Write("two\n").ok());
  EXPECT_EQ(Read(path_), "two\n");

  // The renamed file keeps its inode, but the path no longer names it, so the next write starts a
  // new file and the old contents stay in ".moved".
  fs::rename(path_, path_ + ".moved");
  ASSERT_TRUE(w->Write("three\n").ok());
  EXPECT_EQ(Read(path_ + ".moved"), "two\n");
  EXPECT_EQ(Read(path_), "three\n");
}

TEST_F(LogFileTest, CreatesWithOwnerWriteGroupRead) {
  // A 022 umask leaves group read in place, so the result shows the writer's own rw-r----- mode.
  mode_t old = umask(022);
  auto w = Open({});
  umask(old);
  EXPECT_EQ(fs::status(path_).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(LogFileTest, OpenErrorIsReturned) {
  // The parent directory does not exist; the error text carries the system message.
  auto w = LogFileWriter::Open((dir_ / "missing" / "x.log").string(), {});
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().find("No such file or directory"), std::string::npos) << w.error();
}

// Standard error and output follow the log file, also across a rotation.
TEST_F(LogFileTest, CapturesStandardStreams) {
  // Originals are saved so that the writer's dup2 can be undone after the block.
  int saved_out = dup(STDOUT_FILENO);
  int saved_err = dup(STDERR_FILENO);
  {
    auto w = Open({.MaxSize = 20, .CaptureStderr = true, .CaptureStdout = true});
    ASSERT_TRUE(w->Write("log\n").ok());
    ASSERT_EQ(write(STDERR_FILENO, "err\n", 4), 4);
    std::printf("out\n");
    std::fflush(stdout);
    // "log", "err" and "out" make 12 bytes, and 12 + 20 > 20, so this rotates; the reopen points
    // stderr at the new file, so "after" lands there.
    ASSERT_TRUE(w->Write(std::string(20, 'x')).ok());  // rotates
    ASSERT_EQ(write(STDERR_FILENO, "after\n", 6), 6);
  }
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  EXPECT_EQ(Read(path_ + ".20240102.0304"), "log\nerr\nout\n");
  EXPECT_EQ(Read(path_), std::string(20, 'x') + "after\n");
}

}  // namespace
}  // namespace nb::log
