#include "delivery/agent_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/robust.h"
#include "base/testing_wait.h"

namespace nb::delivery {
namespace {

using namespace std::chrono_literals;

TEST(ReplacePathPart, Cases) {
  const struct {
    const char* path;
    const char* placeholder;
    const char* value;
    const char* want;
  } cases[] = {
      {"{RUNDIR}/nimbara/nb-aggregator/ipc.gob", "{RUNDIR}", "/var/run/nimbara",
       "/var/run/nimbara/nimbara/nb-aggregator/ipc.gob"},
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run", "127.0.0.1:8034"},
      {"{RUNDIR}/x", "", "/var/run", "{RUNDIR}/x"},
      {"/a/{P}/../b//c/", "{P}", "v", "/a/b/c"},
      {"{P}", "{P}", "rel/./dir/", "rel/dir"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplacePathPart(c.path, c.placeholder, c.value), c.want) << c.path;
  }
  EXPECT_EQ(ReplacePathPartSlice({"{R}/a", "b"}, "{R}", "/r"),
            (std::vector<std::string>{"/r/a", "b"}));
}

// A listener that accepts and counts connections, holding them open.
class Listener {
 public:
  explicit Listener(const std::string& path) : path_(path) {
    std::filesystem::remove(path);
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted;
        conns_.push_back(c);
      }
    });
  }
  ~Listener() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : conns_) close(c);
    std::filesystem::remove(path_);
  }
  // The connections accepted so far, once there are at least `want` (or 5 s
  // have passed): a client's connect returns as soon as the connection is
  // queued, before this listener's accept has counted it.
  int Accepted(int want) const {
    base::WaitUntil([&] { return accepted >= want; }, 5s);
    return accepted;
  }

 private:
  std::atomic<int> accepted{0};
  std::string path_;
  int fd_;
  std::thread thread_;
  std::vector<int> conns_;
};

// Under /tmp, not the build tree: a Unix socket path holds at most 107 bytes.
std::string SocketPath(const char* name) {
  return "/tmp/nb-agent-link-" + std::to_string(getpid()) + "-" + name + ".sock";
}

TEST(ConnectAgents, ReconnectRestartsEveryUnfinishedConversation) {
  const std::string path = SocketPath("reconnect");
  Listener l(path);
  std::atomic<int> a_runs{0}, b_runs{0}, c_runs{0};
  std::vector<CommFunc> fns = {
      // Asks for a new connection twice, then stops the link.
      [&](LinkConn&, OnceSignal&) -> uint8_t { return ++a_runs < 3 ? kCommReconnect : 9; },
      // Runs until its restart signal closes.
      [&](LinkConn&, OnceSignal& restart) -> uint8_t {
        ++b_runs;
        restart.Ch().Recv();
        return kCommReconnect;
      },
      // Done for good after its first run.
      [&](LinkConn&, OnceSignal&) -> uint8_t {
        ++c_runs;
        return kCommFinished;
      },
  };
  LinkHandles h = ConnectAgents(path, "", true, nullptr, std::move(fns));
  EXPECT_FALSE(h.exit_completed->Recv()) << "closed, not sent";
  EXPECT_EQ(a_runs, 3);
  EXPECT_EQ(b_runs, 3);
  EXPECT_EQ(c_runs, 1);
  EXPECT_EQ(l.Accepted(3), 3);
}

TEST(ConnectAgents, EveryConversationFinishedStopsTheLink) {
  const std::string path = SocketPath("finished");
  Listener l(path);
  std::vector<CommFunc> fns = {[](LinkConn&, OnceSignal&) -> uint8_t { return kCommFinished; }};
  LinkHandles h = ConnectAgents(path, "", true, nullptr, std::move(fns));
  h.exit_completed->Recv();
  EXPECT_EQ(l.Accepted(1), 1);
  LinkHandles none = ConnectAgents(path, "", true, nullptr, {});
  EXPECT_TRUE(none.exit_completed->Closed());
}

TEST(ConnectAgentsDeathTest, LinkLoopRunsUnderTheRunnersDefaultOptions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // The agent's robust-task options here would tolerate any rate.
        base::SetAgentRunOptions({.RateLimit = 1e9, .Timeout = std::chrono::hours(1)});
        std::atomic<int> failures{0};
        std::atomic<bool> survived{false};
        // 200 failures a second: above 1/s for more than a second after the
        // warm-up, well before the 400th failure.
        RunLinkLoop([&] {
          if (++failures > 400) {
            survived = true;
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));  // paces the failures
          throw std::runtime_error("link loop failed");
        });
        base::WaitUntil([&] { return survived.load(); });
      },
      "giving up after");
}

}  // namespace
}  // namespace nb::delivery
