/*
 * Takes the agent's self-profiles and uploads them in a loop. ParseProfileSpec turns
 * "kind/interval" into a ProfileSpec, and Profile then repeats without end. A CPU profile is
 * recorded by the profiler library over the whole interval, while the other kinds wait one
 * interval and then take a snapshot through SnapshotProfile. Heap snapshots come from malloc_info,
 * and thread listings from /proc/self/task. A failed upload is logged and the loop goes on; only a
 * bad spec or a profile that cannot be taken makes Profile return.
 */
#include "shell/profiling.h"

#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/go_duration.h"
#include "log/log.h"

namespace nb::shell {
namespace {

// Reads the file whole, bytes as they are; a file that could not be opened gives nothing to copy
// and so an empty string.
std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Strips only trailing newlines and blanks, so "nbprofiled\n" read from comm becomes "nbprofiled",
// while a blank inside or in front of the name is kept.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string HeapProfile() {
  char* data = nullptr;
  size_t size = 0;
  // open_memstream grows a malloc buffer of its own, and data and size are only final after
  // fclose, so the copy has to follow the fclose and the buffer is freed here. If the stream
  // cannot be opened, the snapshot is an empty string returned as a success.
  std::FILE* mem = open_memstream(&data, &size);
  if (mem == nullptr) return {};
  malloc_info(0, mem);
  std::fclose(mem);
  std::string out(data, size);
  std::free(data);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's buffer
  return out;
}

// One line per thread: "tid name" and, with `detail`, its state and wait
// channel.
std::string ThreadProfile(bool detail) {
  std::string out;
  std::error_code ec;
  // A failed listing puts its error in ec instead of throwing, and the loop then yields an empty
  // profile.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string line = task.path().filename().string() + " " + Trimmed(ReadWhole(task.path() / "comm"));
    if (detail) {
      std::string stat = ReadWhole(task.path() / "stat");
      // The state follows the parenthesised name, which may hold blanks.
      size_t close = stat.rfind(')');
      // In a stat line such as "12 (a b) S 1" the last ')' is at index 7, so the state letter 'S'
      // is at index 9, two past it. Searching from the end keeps a ')' inside the name from
      // misleading it, and the size check skips a truncated read.
      if (close != std::string::npos && close + 2 < stat.size()) line += " state=" + stat.substr(close + 2, 1);
      line += " wchan=" + Trimmed(ReadWhole(task.path() / "wchan"));
    }
    out += line + "\n";
  }
  return out;
}

base::Result<std::string> CpuProfile(std::chrono::nanoseconds interval) {
  // The profiler library writes to a file: a fresh one of our own (mkstemp),
  // not a predictable name in a shared directory.
  std::string path = (std::filesystem::temp_directory_path() / "nb-cpu-XXXXXX").string();
  // mkstemp fills in the XXXXXX of path in place and creates the file. Its descriptor is closed at
  // once because ProfilerStart opens the file again by name.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    return base::Result<std::string>::Error(
        fmt::format("prof: error starting CPU profile: {}", std::strerror(errno)));
  }
  close(fd);
  // ProfilerStart returns 0 when it cannot start, and the empty file from mkstemp is then removed
  // so that nothing is left behind.
  if (ProfilerStart(path.c_str()) == 0) {
    std::filesystem::remove(path);
    return base::Result<std::string>::Error(
        fmt::format("prof: error starting CPU profile: cannot write {}", path));
  }
  // Samples are gathered while this thread sleeps. ProfilerStop then ends the profile before the
  // file is read back and removed.
  std::this_thread::sleep_for(interval);
  ProfilerStop();
  std::string bytes = ReadWhole(path);
  std::filesystem::remove(path);
  return bytes;
}

}  // namespace

base::Result<ProfileSpec> ParseProfileSpec(const std::string& spec) {
  size_t slash = spec.find('/');
  // Exactly one slash is allowed: "heap" has none and "cpu/1s/2s" has a second one, and both are
  // refused before any part is parsed.
  if (slash == std::string::npos || spec.find('/', slash + 1) != std::string::npos) {
    return base::Result<ProfileSpec>::Error(
        fmt::format("prof: option '{}' isn't type/duration", spec));
  }
  // The duration is checked before the kind, so "disk/soon" reports its bad duration rather than
  // its bad kind.
  auto interval = base::ParseDuration(std::string_view(spec).substr(slash + 1));
  if (!interval.ok()) {
    return base::Result<ProfileSpec>::Error(
        fmt::format("prof: bad duration in option '{}': {}", spec, interval.error()));
  }
  if (*interval <= std::chrono::nanoseconds(0)) {
    // Would take and upload profiles back to back without pause.
    return base::Result<ProfileSpec>::Error(
        fmt::format("prof: bad duration in option '{}': not positive", spec));
  }
  // "cpu/30s" gives kind "cpu" and an interval of 30 seconds.
  ProfileSpec out{spec.substr(0, slash), *interval};
  static const char* const kKinds[] = {"cpu", "heap", "threadcreate", "goroutine"};
  if (std::find(std::begin(kKinds), std::end(kKinds), out.kind) == std::end(kKinds)) {
    if (out.kind == "block" || out.kind == "mutex") {
      return base::Result<ProfileSpec>::Error(
          fmt::format("prof: {} profiles are not recorded by this build", out.kind));
    }
    return base::Result<ProfileSpec>::Error(
        fmt::format("prof: bad profile type in option '{}'", spec));
  }
  return out;
}

base::Result<std::string> SnapshotProfile(const std::string& kind) {
  // cpu has no case here, because it needs an interval of recording rather than a snapshot, so it
  // falls through to the error.
  if (kind == "heap") return HeapProfile();
  if (kind == "threadcreate") return ThreadProfile(false);
  if (kind == "goroutine") return ThreadProfile(true);
  return base::Result<std::string>::Error(fmt::format("prof: no snapshot of {}", kind));
}

base::Status Profile(std::shared_ptr<delivery::ApiClient> api, uint64_t host,
                     const std::string& agent, const std::string& spec) {
  // api is used only after the spec parses, so a bad spec returns without touching it.
  auto parsed = ParseProfileSpec(spec);
  if (!parsed.ok()) return base::Status::Error(parsed.error());
  const ProfileSpec& p = *parsed;
  log::Printf("will send {} profile every {}", p.kind, base::FormatDuration(p.interval));
  for (;;) {
    base::Result<std::string> bytes = std::string();
    // Either way a profile covers about one interval. The CPU profile spends the interval
    // recording, and the others sleep through it before their snapshot, so the first upload comes
    // one interval after the start.
    if (p.kind == "cpu") {
      bytes = CpuProfile(p.interval);
      if (!bytes.ok()) return base::Status::Error(bytes.error());
    } else {
      std::this_thread::sleep_for(p.interval);
      bytes = SnapshotProfile(p.kind);
      if (!bytes.ok()) return base::Status::Error(bytes.error());
    }
    // A failed upload is logged and the loop goes on to the next interval, without sending that
    // profile again.
    if (auto st = api->SendProfile(host, agent, p.kind, *bytes); !st.ok()) {
      log::Warnln("error sending", p.kind, "profile:", st.message());
    } else {
      log::Println("sent", p.kind, "profile");
    }
  }
}

}  // namespace nb::shell
