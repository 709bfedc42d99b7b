/*
 * Tests the container-name rules on fixed texts and, as root, the whole path from matching
 * bindings to joining a namespace, using real processes in namespaces made with ip netns.
 */
#include "host/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/testing_wait.h"
#include "host/tcp_table.h"

// The process environment, passed to posix_spawnp so ip runs with the test's own variables.
extern char** environ;

namespace nb::host {
namespace {

TEST(ContainerName, FromEnvironmentAndControlGroups) {
  const std::string docker_id(64, 'a');
  // Upper-case digits check that the name comes out lower-cased.
  const std::string docker_id_upper = "3F2A9C1B7D4E" + std::string(52, '0');
  struct Case {
    std::optional<std::string> environ, cgroup;
    std::string want;  // "ok:<name>" or the error text
  };
  using namespace std::string_literals;
  // Each case gives the environment and cgroup texts and the expected name or error; the error
  // texts show reasons piling up in rule order, environment first, then docker, then lxc.
  const Case cases[] = {
      {"PATH=/bin\0HOSTNAME=3F2A9C1B7D4E\0"s, std::nullopt, "ok:HN=3f2a9c1b7d4e"},
      {"HOSTNAME= 3f2a9c1b7d4e \0"s, std::nullopt, "ok:HN=3f2a9c1b7d4e"},
      {"HOSTNAME=db-1\0"s, "11:devices:/docker/"s + docker_id_upper + "\n", "ok:HN=3f2a9c1b7d4e"},
      {std::nullopt, "3:cpu:/\n11:devices:/docker/"s + docker_id + "\n1:x:/\n",
       "ok:HN=aaaaaaaaaaaa"},
      {"PATH=/bin\0"s, std::nullopt, "environ.HOSTNAME not found ; cgroup not found"},
      {std::nullopt, "11:devices:/\n"s, "environ not found; /docker/ not found; /lxc/ not found"},
      {"HOSTNAME=db-1\0"s, "11:devices:/docker/abc\n"s,
       "invalid environ.HOSTNAME db-1; docker id expected len 64: abc; /lxc/ not found"},
      {"HOSTNAME=db-1\0"s, "11:devices:/docker/"s + std::string(63, 'a') + "z\n",
       "invalid environ.HOSTNAME db-1; docker id invalid hex: " + std::string(63, 'a') +
           "z; /lxc/ not found"},
      {std::nullopt, "0:devices:/docker/"s + docker_id + "\n",
       "environ not found; docker parse LN; /lxc/ not found"},
      {std::nullopt, "11:devices:/docker/"s + docker_id,
       "environ not found; docker parse EOL; /lxc/ not found"},
      {std::nullopt, "4:devices:/lxc/web01/system.slice/x\n"s,
       "environ not found; /docker/ not found; LX=web01"},
      {std::nullopt, "4:devices:/lxc/web01/init.scope\n"s,
       "environ not found; /docker/ not found; lxc invalid suffix: web01/init.scope"},
      {std::nullopt, "4:devices:/lxc/localhost/system.slice/x\n"s,
       "environ not found; /docker/ not found; lxc invalid id: localhost suffix: "
       "localhost/system.slice/x"},
      {std::nullopt, "4:devices:/lxc//system.slice\n"s,
       "environ not found; /docker/ not found; lxc parse no '/' suffix: /system.slice"},
  };
  for (const Case& c : cases) {
    auto r = ContainerNameFrom(c.environ, c.cgroup);
    EXPECT_EQ(r.ok() ? "ok:" + *r : r.error(), c.want);
  }
}

// A process with its own network namespace (made with `ip netns`) that listens on the
// given ports and carries a container host name; it ends when its stdin closes.
class NamespacedServer {
 public:
  // Any failed step leaves pid_ 0, so Listening is false and the test skips.
  NamespacedServer(std::string ns, const std::string& hostname, const std::string& ports)
      : ns_(std::move(ns)) {
    if (std::system(("ip netns add " + ns_ + " 2>/dev/null").c_str()) != 0) return;
    int in[2];
    if (pipe(in) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads the pipe as stdin while the parent keeps the write end; closing that end
    // gives the child end-of-file, and it exits.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    // With env -i this is the child's only variable, which is what ContainerNameFrom reads.
    std::string env = "HOSTNAME=" + hostname;
    // Binds each listed port on all addresses, listens, then blocks reading stdin.
    std::string script =
        "import socket,sys\n"
        "ss=[]\n"
        "for p in [" +
        ports +
        "]:\n"
        "  s=socket.socket(); s.bind(('0.0.0.0',p)); s.listen(); ss.append(s)\n"
        "sys.stdin.read()\n";
    const char* argv[] = {"ip",  "netns",        "exec",      ns_.c_str(),
                          "env", "-i",           env.c_str(), "/usr/bin/python3",
                          "-c",  script.c_str(), nullptr};
    if (posix_spawnp(&pid_, "ip", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    stdin_ = in[1];
    // Ready once its sockets listen.
    if (pid_ != 0) base::WaitUntil([&] { return Listening(); }, std::chrono::seconds(5));
  }
  // Order matters: closing stdin lets the child exit, waitpid reaps it, then the namespace is
  // deleted.
  ~NamespacedServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ != 0) waitpid(pid_, nullptr, 0);
    std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
  }
  bool Listening() const { return pid_ != 0 && !GetListenSockets(pid_).empty(); }
  pid_t pid() const { return pid_; }

 private:
  std::string ns_;
  pid_t pid_ = 0;
  int stdin_ = -1;
};

// The calling thread's namespace inode; 0 when stat fails, since st starts zeroed.
uint64_t ThreadNamespaceInode() {
  struct stat st {};
  stat("/proc/thread-self/ns/net", &st);
  return st.st_ino;
}

TEST(NetNamespace, JoinsTheOneMatchingContainerProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
  EnableNamespaces();
  ASSERT_TRUE(NamespacesEnabled());
  const std::string tag = std::to_string(getpid());
  // A's host name is upper-case and B's lower-case, so both yield the same container name.
  NamespacedServer a("nbcapA" + tag, "3F2A9C1B7D4E", "27017,27018");
  if (!a.Listening()) GTEST_SKIP() << "cannot run a process in a new network namespace";

  EXPECT_EQ(*GetContainerName(a.pid()), "HN=3f2a9c1b7d4e");
  EXPECT_EQ(BindingsString(GetProcessBindingsNS(a.pid(), false, true)),
            "HN=3f2a9c1b7d4e@(0.0.0.0:27017,0.0.0.0:27018)");
  EXPECT_FALSE(GetProcessBindingsNS(getpid(), false, true).has_value());  // host namespace

  // Names only one of A's two ports, so matching relies on the contains rule.
  const auto wanted = ParseBindings("HN=3f2a9c1b7d4e@(0.0.0.0:27017)", true);
  {
    NamespacedServer b("nbcapB" + tag, "3f2a9c1b7d4e", "27017");
    ASSERT_TRUE(b.Listening());
    EXPECT_EQ(GetBindingsPIDs(*wanted, true, true).size(), 2u);
    // Two matching processes: the call refuses and joins neither.
    EXPECT_FALSE(SetupNetNamespace(wanted));  // two candidates: none is joined
    EXPECT_EQ(JoinedPid(), 0);
  }
  EXPECT_FALSE(SetupNetNamespace(ParseBindings("HN=000000000000@(0.0.0.0:27017)", true)));
  // True only because nothing has been joined; after the join the same call returns false.
  EXPECT_TRUE(SetupNetNamespace(std::nullopt));  // nothing joined yet

  const uint64_t own = ThreadNamespaceInode();
  ASSERT_TRUE(SetupNetNamespace(wanted));
  EXPECT_EQ(JoinedPid(), a.pid());
  EXPECT_EQ(ThreadNamespaceInode(), own);  // start-up's thread stays where it was
  EXPECT_FALSE(SetupNetNamespace(std::nullopt));

  // A new thread starts in the host namespace; the scope moves it into A's, where the per-thread
  // TCP table shows A's listener, and it is back home once the scope ends.
  std::thread([&] {
    {
      NetNamespaceScope scope;
      EXPECT_EQ(ThreadNamespaceInode(), GetNetNamespaceInode(a.pid()));
      auto rows = SelectSockets(ReadTcpTable("/proc/thread-self/net/tcp"),
                                {{kTcpFieldState, "0A"}, {kTcpFieldLocalAddress, "00000000:6989"}});
      EXPECT_EQ(rows.size(), 1u);  // the container's listener, seen from inside
    }
    EXPECT_EQ(ThreadNamespaceInode(), own);
  }).join();
}

}  // namespace
}  // namespace nb::host
