#include "shell/process_threads.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace nb::shell {
namespace {

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  // The main thread's id is the process id, the smallest of them.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (pid_t id : ThreadIds()) {
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", id));
    std::string name;
    // A thread that ended since the listing has no file left to read.
    if (std::getline(comm, name)) names.push_back(std::move(name));
  }
  return names;
}

base::Result<int> LimitProcessors(int64_t n) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
    return base::Result<int>::Error(fmt::format("sched_getaffinity: {}", std::strerror(errno)));
  }
  const int available = CPU_COUNT(&allowed);
  if (n < 1 || n >= available) return available;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++kept;
    }
  }
  // The affinity belongs to each thread; new threads inherit their creator's.
  for (pid_t id : ThreadIds()) {
    if (sched_setaffinity(id, sizeof(chosen), &chosen) != 0 && errno != ESRCH) {
      return base::Result<int>::Error(
          fmt::format("sched_setaffinity of thread {}: {}", id, std::strerror(errno)));
    }
  }
  return static_cast<int>(n);
}

}  // namespace nb::shell
