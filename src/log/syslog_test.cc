/*
 * Tests the syslog writer against a socket that the test binds in a fresh temporary directory.
 * Each fixture lists a path that does not exist ahead of the real one, so every Dial must get past
 * a failed connect. Listener receives what the writer sends, and Header builds the regular
 * expression that the priority, timestamp, tag and process id must match. The tests cover datagram
 * and stream framing, the error when nothing listens, reconnecting after the listener is replaced,
 * and lines that arrive through UseSyslog.
 */
#include "log/syslog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "log/log.h"

namespace nb::log {
namespace {

namespace fs = std::filesystem;

// A stand-in for the system-log daemon: a Unix socket bound in a temporary
// directory.
class Listener {
 public:
  Listener(const std::string& path, int type) : path_(path), type_(type) {
    fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strncpy copies at most one byte less than sun_path, so the zeroed addr keeps its terminating
    // zero.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd_, 4), 0);
    }
  }
  ~Listener() {
    if (conn_ >= 0) close(conn_);
    close(fd_);
    unlink(path_.c_str());
  }
  // One datagram, or what one read of the accepted stream brings.
  std::string Receive() {
    int from = fd_;
    if (type_ == SOCK_STREAM) {
      // The stream listener accepts on the first Receive, after the writer has connected, and
      // reuses that one connection for later reads.
      if (conn_ < 0) conn_ = accept(fd_, nullptr, nullptr);
      from = conn_;
    }
    char buf[4096];
    ssize_t n = recv(from, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int type_;
  int fd_ = -1;
  int conn_ = -1;
};

class SyslogTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/syslog_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = (dir_ / "log").string();
    options_.socket_paths = {(dir_ / "absent").string(), socket_};
  }
  void TearDown() override {
    // The logger is put back to stderr at level kInfo because one test sends its lines to the
    // socket that is about to be removed.
    UseStderr();
    SetLevel(kInfo);
    fs::remove_all(dir_);
  }

  std::string Header() const {
    // [ \d]\d matches the day written by %e, which pads a single digit with a space.
    return R"(<6>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d agent_7\[)" + std::to_string(getpid()) +
           R"(\]: )";
  }

  fs::path dir_;
  std::string socket_;
  SyslogWriter::Options options_;
};

TEST_F(SyslogTest, DatagramLinePriorityTagAndPid) {
  Listener daemon(socket_, SOCK_DGRAM);
  auto w = SyslogWriter::Dial("agent_7", options_);
  ASSERT_TRUE(w.ok()) << w.error();
  ASSERT_TRUE((*w)->Write("[INFO] hello\n").ok());
  std::string got = daemon.Receive();
  EXPECT_TRUE(std::regex_match(got, std::regex(Header() + R"(\[INFO\] hello)"))) << got;
}

TEST_F(SyslogTest, StreamSocketEndsEachMessage) {
  Listener daemon(socket_, SOCK_STREAM);
  auto w = SyslogWriter::Dial("agent_7", options_);
  ASSERT_TRUE(w.ok()) << w.error();
  ASSERT_TRUE((*w)->Write("one").ok());
  std::string got = daemon.Receive();
  EXPECT_TRUE(std::regex_match(got, std::regex(Header() + "one\n"))) << got;
}

TEST_F(SyslogTest, NoDaemonIsAnError) {
  EXPECT_FALSE(SyslogWriter::Dial("agent_7", options_).ok());
  EXPECT_FALSE(UseSyslog("agent_7", options_).ok());
}

TEST_F(SyslogTest, ReconnectsAfterTheDaemonRestarts) {
  auto daemon = std::make_unique<Listener>(socket_, SOCK_DGRAM);
  auto w = SyslogWriter::Dial("agent_7", options_);
  ASSERT_TRUE(w.ok()) << w.error();
  // Destroying the listener unlinks its path, and the new one binds the same path. The writer's
  // old socket no longer reaches the new listener, so Write succeeds only by reconnecting.
  daemon.reset();
  daemon = std::make_unique<Listener>(socket_, SOCK_DGRAM);
  ASSERT_TRUE((*w)->Write("again").ok());
  EXPECT_TRUE(std::regex_match(daemon->Receive(), std::regex(Header() + "again")));
}

// Through the logger the line keeps its level and pid but not the date and
// time, which the system log adds itself.
TEST_F(SyslogTest, LoggerLinesWithoutDateAndTime) {
  Listener daemon(socket_, SOCK_DGRAM);
  SetLevel(kInfo);
  ASSERT_TRUE(UseSyslog("agent_7", options_).ok());
  Printf("started {}", 1);
  std::string got = daemon.Receive();
  EXPECT_TRUE(std::regex_match(got, std::regex(Header() + R"(\[INFO\] pid\[\d+\] started 1)")))
      << got;
}

}  // namespace
}  // namespace nb::log
