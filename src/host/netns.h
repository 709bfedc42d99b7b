// Network namespaces: finding the one process whose container and listening sockets
// match a namespaced binding, joining its network namespace (the capture namespace),
// and entering that namespace on the threads that open captures or list interfaces.
//
// Process-wide state, written once at start-up before any capture thread runs: the
// host namespace inode and the joined PID. setns acts on one OS thread only, so every
// thread that opens a capture or lists interfaces holds a NetNamespaceScope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "host/bindings.h"

namespace nb::host {

// Records the host namespace inode when the kernel (3.0.0 or later) supports network
// namespaces. Where /proc/1/ns/net cannot be read (a sandbox may hide it), the agent's
// own namespace is taken as the host's. Does nothing when already recorded.
void EnableNamespaces();
bool NamespacesEnabled();

// The start-up entry for the binding option. Without a namespace: true unless a
// namespace was joined. With one: finds the processes whose bindings contain the wanted
// ones; exactly one is joined (its PID recorded and watched), otherwise false.
bool SetupNetNamespace(const std::optional<Bindings>& wanted);

// The PID whose namespace was joined; 0 when none.
int JoinedPid();

// Entering the capture namespace on the calling thread for the life of the scope: with
// a joined PID the thread switches to its network namespace and switches back when the
// scope ends; without one nothing happens. Not movable between threads.
class NetNamespaceScope {
 public:
  NetNamespaceScope();
  ~NetNamespaceScope();
  NetNamespaceScope(const NetNamespaceScope&) = delete;
  NetNamespaceScope& operator=(const NetNamespaceScope&) = delete;

 private:
  int saved_fd_ = -1;  // the thread's namespace before entering, when switched
};

// The inode of /proc/<pid>/ns/net; 0 when it cannot be read.
uint64_t GetNetNamespaceInode(int pid);

// The container name of a process: "HN=" + 12 lower-case hex digits from its HOSTNAME
// or from a Docker control group. The error text collects why each rule failed.
base::Result<std::string> GetContainerName(int pid);
// The same rules over the texts of /proc/<pid>/environ and /proc/<pid>/cgroup (none
// when the file could not be read).
base::Result<std::string> ContainerNameFrom(const std::optional<std::string>& environ,
                                            const std::optional<std::string>& cgroup);

// The listening endpoints of a process in a container namespace, with its container
// name; none for processes in the host namespace or without endpoints.
std::optional<Bindings> GetProcessBindingsNS(int pid, bool quiet, bool resolve);

// The processes whose bindings contain (or, with contains false, equal) `wanted`.
std::vector<int> GetBindingsPIDs(const Bindings& wanted, bool contains, bool resolve);

}  // namespace nb::host
