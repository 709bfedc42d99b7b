/*
 * Finds and joins a container's network namespace for packet capture. EnableNamespaces records the
 * host namespace inode; GetProcessBindingsNS uses it to skip host processes, reads a container
 * name from a process's environment or control groups, and turns its listening sockets into
 * bindings; GetBindingsPIDs scans /proc for matching processes, and SetupNetNamespace joins the
 * single match on a short-lived thread. The joined PID, kept in an atomic, is what
 * NetNamespaceScope re-enters on each capture thread, and the first join also starts one detached
 * watchdog thread for that PID.
 */
#include "host/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/go_list.h"
#include "base/internal_error.h"
#include "base/thread.h"
#include "host/host_facts.h"
#include "host/pid_watchdog.h"
#include "host/tcp_table.h"
#include "host/text.h"
#include "host/version.h"
#include "log/log.h"

namespace nb::host {

namespace {

// Stays 0 until EnableNamespaces stores an inode; nonzero is what NamespacesEnabled and
// GetProcessBindingsNS test.
std::atomic<uint64_t> host_ns_inode{0};
// Set by the first successful join and not changed after: JoinNamespace refuses a different PID,
// so every later scope enters the same namespace.
std::atomic<int> joined_pid{0};
std::once_flag watchdog_once;

// Lower-cases byte by byte; the unsigned char cast keeps tolower defined for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True for the fixed loopback and local names, or when the name equals this machine's own host
// name, trimmed and lower-cased; used to reject lxc ids that only name the local machine.
bool IsLocalHostName(std::string_view name) {
  static const char* kNames[] = {"",
                                 "localhost",
                                 "localhost.localdomain",
                                 "127.0.0.1",
                                 "localhost6",
                                 "localhost6.localdomain6",
                                 "ip6-localhost",
                                 "ip6-loopback",
                                 "ip6-localnet",
                                 "ip6-mcastprefix",
                                 "ip6-allnodes",
                                 "ip6-allrouters"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  // The buffer is zero-filled and one byte is held back from gethostname, so the text stays
  // NUL-terminated even when the name is cut short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return name == Lower(Trim(host));
}

// The rest of the control-group line holding `marker`, checking that the line starts
// with a positive line number and ends with a line feed. `kind` names the rule in the
// failure texts.
std::optional<std::string_view> CgroupLineRest(std::string_view cgroup, std::string_view marker,
                                               std::string_view kind,
                                               std::vector<std::string>& reasons) {
  // Only the first occurrence of the marker is examined.
  size_t at = cgroup.find(marker);
  if (at == std::string_view::npos) {
    reasons.push_back(fmt::format("/{}/ not found", kind));
    return std::nullopt;
  }
  // Example: in "3:cpu:/\n11:devices:/docker/ID\n" the line starts just after the first line feed,
  // so the number is "11"; a marker at the very start of its line leaves the number empty and
  // fails.
  size_t line_start = cgroup.rfind('\n', at);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::string_view number = cgroup.substr(line_start, at - line_start);
  // Rejects an empty number, any non-digit, and all-zero numbers such as "0" or "00".
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos ||
      number.find_first_not_of('0') == std::string_view::npos) {
    reasons.push_back(fmt::format("{} parse LN", kind));
    return std::nullopt;
  }
  size_t rest_start = at + marker.size();
  // The rest runs up to the line feed; a last line without one is treated as cut off and fails.
  size_t eol = cgroup.find('\n', rest_start);
  if (eol == std::string_view::npos) {
    reasons.push_back(fmt::format("{} parse EOL", kind));
    return std::nullopt;
  }
  return cgroup.substr(rest_start, eol - rest_start);
}

// Joins `pid`'s network namespace on the calling thread.
bool JoinNamespace(int pid, bool verbose) {
  int current = joined_pid.load();
  // PID 0 asks for no namespace: it succeeds only while nothing has been joined, with a warning
  // otherwise.
  if (pid == 0) {
    if (current != 0) log::Warnf("Cannot change non-default namespace {} to 0", current);
    return current == 0;
  }
  // Joining the same PID again is allowed, and NetNamespaceScope does so on every capture thread;
  // a different PID throws.
  if (current != 0 && current != pid) {
    throw base::InternalError("setupNetNamespace: tried to join a 2nd namespace");
  }
  int fd = open(fmt::format("/proc/{}/ns/net", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Warnf("Cannot find net namespace of PID {}", pid);
    return false;
  }
  // setns switches only the calling thread; other threads keep their namespace.
  if (setns(fd, CLONE_NEWNET) != 0) {
    log::Warnf("Cannot join net namespace of PID {}", pid);
    close(fd);
    return false;
  }
  if (verbose) log::Printf("Joined net namespace of PID {}", pid);
  int expected = 0;
  // Only the first successful join records the PID; later joins of the same PID find it set and
  // skip the watchdog start.
  if (joined_pid.compare_exchange_strong(expected, pid)) {
    // call_once keeps the watchdog to one detached thread for the process's life.
    std::call_once(watchdog_once, [pid] {
      std::thread([pid] {
        base::SetCurrentThreadName("pidWatchdog");
        RunPidWatchdog(pid);
      }).detach();
    });
  }
  close(fd);
  return true;
}

}  // namespace

// stat follows the /proc link to the namespace, so processes sharing a namespace share an inode;
// any failure, such as a process that has gone, gives 0, which callers read as no namespace.
uint64_t GetNetNamespaceInode(int pid) {
  struct stat st {};
  if (stat(fmt::format("/proc/{}/ns/net", pid).c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return st.st_ino;
}

void EnableNamespaces() {
  if (host_ns_inode.load() != 0) return;
  auto release = GetOsRelease();
  if (!release.ok()) return;
  // A release that cannot be read or parsed, or a kernel older than 3.0.0, leaves the inode 0, so
  // namespaces stay disabled.
  auto version = Version::NewGeneric(*release);
  if (!version.ok() || Compare(*version, *Version::New("3.0.0")) < 0) return;
  uint64_t inode = GetNetNamespaceInode(1);
  // PID 1's namespace may be unreadable; the agent's own namespace inode is used instead.
  if (inode == 0) {
    struct stat st {};
    if (stat("/proc/self/ns/net", &st) == 0) inode = st.st_ino;
  }
  host_ns_inode.store(inode);
}

bool NamespacesEnabled() { return host_ns_inode.load() != 0; }

int JoinedPid() { return joined_pid.load(); }

// Rules run in order and the first name found wins: a 12-hex-digit HOSTNAME, then a 64-hex-digit
// Docker id cut to its first 12 digits. Each failed rule adds a reason; the lxc rule only ever
// adds one, so even its match ends in failure. Example: HOSTNAME "db-1" fails, then
// "11:devices:/docker/" plus 64 hex digits gives "HN=" and the first 12 digits, lower-cased.
base::Result<std::string> ContainerNameFrom(const std::optional<std::string>& environ,
                                            const std::optional<std::string>& cgroup) {
  std::vector<std::string> reasons;
  // Joins the reasons with "; " in the order the rules ran.
  auto failure = [&] {
    std::string text;
    for (size_t i = 0; i < reasons.size(); ++i) text += (i > 0 ? "; " : "") + reasons[i];
    return base::Status::Error(text);
  };

  if (!environ) {
    reasons.push_back("environ not found");
  } else {
    std::optional<std::string_view> hostname;
    std::string_view env = *environ;
    // The environment is NUL-separated NAME=value entries; only the first HOSTNAME entry counts,
    // and a last entry without a NUL is still examined.
    while (!env.empty()) {
      size_t nul = env.find('\0');
      std::string_view entry = env.substr(0, nul);
      if (entry.substr(0, 9) == "HOSTNAME=") {
        hostname = entry.substr(9);
        break;
      }
      if (nul == std::string_view::npos) break;
      env.remove_prefix(nul + 1);
    }
    if (!hostname) {
      reasons.push_back("environ.HOSTNAME not found ");
    } else {
      // Whitespace is trimmed before the length and hex check, so " 3f2a9c1b7d4e " is accepted.
      std::string_view value = Trim(*hostname);
      if (value.size() == 12 && IsHex(value)) return "HN=" + Lower(value);
      reasons.push_back("invalid environ.HOSTNAME " + std::string(value));
    }
  }

  // Without cgroup text, the environment's reasons and this one are returned at once.
  if (!cgroup) {
    reasons.push_back("cgroup not found");
    return failure();
  }
  if (auto rest = CgroupLineRest(*cgroup, ":devices:/docker/", "docker", reasons)) {
    if (rest->size() != 64) {
      reasons.push_back("docker id expected len 64: " + std::string(*rest));
    } else if (!IsHex(*rest)) {
      reasons.push_back("docker id invalid hex: " + std::string(*rest));
    } else {
      return "HN=" + Lower(rest->substr(0, 12));
    }
  }
  if (auto rest = CgroupLineRest(*cgroup, ":devices:/lxc/", "lxc", reasons)) {
    // The lxc rest must read "<id>/system.slice/..."; a missing slash or an empty id (slash at 0)
    // fails first.
    size_t slash = rest->find('/');
    if (slash == std::string_view::npos || slash == 0) {
      reasons.push_back("lxc parse no '/' suffix: " + std::string(*rest));
    } else if (rest->substr(slash).substr(0, 14) != "/system.slice/") {
      reasons.push_back("lxc invalid suffix: " + std::string(*rest));
    } else {
      std::string_view id = Trim(rest->substr(0, slash));
      // Ids holding any of "@=:," or naming the local machine are rejected.
      if (id.find_first_of("@=:,") != std::string_view::npos || IsLocalHostName(id)) {
        reasons.push_back(fmt::format("lxc invalid id: {} suffix: {}", id, *rest));
      } else {
        // Recorded, but not a name the binding option can use.
        reasons.push_back("LX=" + std::string(id));
      }
    }
  }
  return failure();
}

base::Result<std::string> GetContainerName(int pid) {
  if (!NamespacesEnabled()) return base::Status::Error("no NS support");
  return ContainerNameFrom(ReadFile(fmt::format("/proc/{}/environ", pid)),
                           ReadFile(fmt::format("/proc/{}/cgroup", pid)));
}

// Nothing is returned when namespaces are disabled, the namespace is unreadable or is the host's,
// the container name fails, or no address parses. Parsed addresses are joined with commas, read as
// one binding list and tagged with the container name; quiet silences the warnings and debug
// lines.
std::optional<Bindings> GetProcessBindingsNS(int pid, bool quiet, bool resolve) {
  const uint64_t host = host_ns_inode.load();
  if (host == 0) return std::nullopt;
  const uint64_t inode = GetNetNamespaceInode(pid);
  if (inode == 0 || inode == host) return std::nullopt;
  auto name = GetContainerName(pid);
  if (!name.ok()) {
    if (!quiet) log::Warnf("Cannot retrieve container name: {}", name.error());
    return std::nullopt;
  }
  std::vector<std::string> endpoints;
  for (const TcpRow& row : GetListenSockets(pid)) {
    auto addr = ParseTcpTableAddress(row[kTcpFieldLocalAddress]);
    if (!addr.ok()) {
      if (!quiet) log::Warnf("pid {} error parsing TCP address: {}", pid, addr.error());
      continue;
    }
    if (!quiet) log::Debugf("pid {} inode {}(!={}) binding {}", pid, inode, host, *addr);
    endpoints.push_back(*addr);
  }
  if (endpoints.empty()) return std::nullopt;
  std::string list;
  for (const std::string& e : endpoints) list += (list.empty() ? "" : ",") + e;
  auto b = ParseBindings(list, resolve);
  if (!b) return std::nullopt;
  b->ns = *name;
  return b;
}

std::vector<int> GetBindingsPIDs(const Bindings& wanted, bool contains, bool resolve) {
  std::vector<int> pids;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // Names over nine digits are skipped so atoi cannot overflow an int.
    if (name.size() > 9) continue;
    int pid = std::atoi(e->d_name);
    if (pid <= 1) continue;
    // Quiet, since most scanned processes are not in a container and would each log a warning.
    auto have = GetProcessBindingsNS(pid, true, resolve);
    if (!have) continue;
    if (contains ? have->Contains(wanted) : have->Equal(wanted)) pids.push_back(pid);
  }
  closedir(dir);
  // Sorting makes the result independent of readdir's order.
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool SetupNetNamespace(const std::optional<Bindings>& wanted) {
  // No namespace wanted: true only while nothing has been joined.
  if (!wanted || wanted->ns.empty()) return JoinNamespace(0, false);
  // contains is true, so a process listening on more endpoints than the wanted ones still matches.
  std::vector<int> pids = GetBindingsPIDs(*wanted, true, true);
  if (pids.size() > 1) {
    std::vector<std::string> texts;
    for (int p : pids) texts.push_back(std::to_string(p));
    log::Warnf("Bindings {} match {}>1 PIDs: {}", wanted->String(), pids.size(),
               base::FormatList(texts));
    return false;
  }
  if (pids.empty()) {
    log::Warnf("SetupNetNamespace cannot match bindings {}", wanted->String());
    return false;
  }
  // The join is tried on a thread of its own: only capture threads live in the
  // container's namespace, never the thread that runs start-up and talks to the API.
  bool ok = false;
  // Capturing by reference is fine because join waits for the thread, and that thread exits right
  // after, so its switched namespace goes with it.
  std::thread([&] { ok = JoinNamespace(pids[0], true); }).join();
  return ok;
}

// Saves the thread's own namespace descriptor before switching so the destructor can switch back;
// when the join fails the descriptor is closed and marked -1, so the destructor does nothing.
NetNamespaceScope::NetNamespaceScope() {
  const int pid = joined_pid.load();
  if (pid == 0) return;
  saved_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (!JoinNamespace(pid, false) && saved_fd_ >= 0) {
    close(saved_fd_);
    saved_fd_ = -1;
  }
}

NetNamespaceScope::~NetNamespaceScope() {
  if (saved_fd_ < 0) return;
  // A failed switch back is only logged; the descriptor is closed either way.
  if (setns(saved_fd_, CLONE_NEWNET) != 0) {
    log::Warnf("Cannot return to the previous net namespace: {}", std::strerror(errno));
  }
  close(saved_fd_);
}

}  // namespace nb::host
