/*
 * Tests LockProcess on real files in a per-test temporary directory: created modes, refusal of a
 * second holder, release when a holder is killed, and the fatal exit for a directory that cannot
 * be made.
 */
#include "host/process_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nb::host {
namespace {

class ProcessLockTest : public testing::Test {
 protected:
  // The PID and test name keep runs and tests from sharing a directory; leftovers are removed
  // first.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("nb_lock_test_" + std::to_string(getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ProcessLockTest, CreatesMissingDirectoriesAndAnEmptyReadOnlyFile) {
  auto nested = dir_ / "a" / "b";
  ASSERT_TRUE(LockProcess(nested.string(), "agent_7").ok());
  struct stat st {};
  ASSERT_EQ(stat((nested / "agent_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  // The expected mode is 0755 less the umask, which the lambda reads by setting 0 and restoring
  // the old value.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] {
    mode_t m = umask(0);
    umask(m);
    return m;
  }());
}

TEST_F(ProcessLockTest, SecondHolderIsRefusedOtherNamesAreNot) {
  ASSERT_TRUE(LockProcess(dir_.string(), "agent_1").ok());
  // flock locks belong to the open file, so a second open in this same
  // process competes like another instance would.
  base::Status again = LockProcess(dir_.string(), "agent_1");
  EXPECT_FALSE(again.ok());
  // The strerror text of the would-block error that flock returns.
  EXPECT_EQ(again.message(), "Resource temporarily unavailable");
  EXPECT_TRUE(LockProcess(dir_.string(), "agent_2").ok());
}

TEST_F(ProcessLockTest, LockOfAKilledHolderIsFreeAgain) {
  // The pipe makes the parent wait for the child's lock result, so it never tests before the child
  // holds the lock.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char ok = LockProcess(dir_.string(), "agent_9").ok() ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  EXPECT_FALSE(LockProcess(dir_.string(), "agent_9").ok());
  // Killing and reaping the child closes its descriptor, and the kernel releases the lock.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(LockProcess(dir_.string(), "agent_9").ok());
  close(ready[0]);
  close(ready[1]);
}

TEST_F(ProcessLockTest, DirectoryThatCannotBeMadeIsFatal) {
  // The threadsafe style runs the death test in a fresh run of the binary rather than a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::create_directories(dir_);
  // A regular file stands where a directory is needed, so creating file/sub fails.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_EXIT((void)LockProcess((dir_ / "file" / "sub").string(), "agent_1"),
              testing::ExitedWithCode(1), "error creating locking directory \\(.*/file/sub\\): ");
}

}  // namespace
}  // namespace nb::host
