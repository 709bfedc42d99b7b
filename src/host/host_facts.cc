#include "host/host_facts.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/text.h"

namespace nb::host {

namespace {

// errno texts the way the rest of the program's messages write them: lower case.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || s[1] < 'A' || s[1] > 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

base::Result<std::string> GetOsRelease() {
  auto s = ReadFile("/proc/sys/kernel/osrelease");
  if (!s) {
    return base::Status::Error(
        fmt::format("open /proc/sys/kernel/osrelease: {}", ErrnoText(errno)));
  }
  return s->substr(0, s->find('\n'));
}

bool StatusHasNetRaw(std::string_view status) {
  constexpr std::string_view kKey = "CapEff:";
  size_t pos = 0;
  while (pos < status.size()) {
    size_t eol = status.find('\n', pos);
    std::string_view line = status.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    pos = eol == std::string_view::npos ? status.size() : eol + 1;
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view hex = Trim(line.substr(kKey.size()));
    if (hex.size() % 2 != 0) return false;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
      int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
      if (hi < 0 || lo < 0) return false;
      bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    // CAP_NET_RAW is bit 13: bit 5 of the second byte from the least significant end.
    return bytes.size() >= 2 && (bytes[bytes.size() - 2] & 0x20) != 0;
  }
  return false;
}

bool CurrentProcessHasPrivileges(int level) {
  if (level <= 0) return true;
  if (geteuid() == 0) return true;
  if (level != 2) return false;
  // Not /proc/<getpid()>: in a PID namespace that shares the host's /proc, getpid() is
  // the namespace's number (1 for a container's init) and names another process there.
  auto status = ReadFile("/proc/self/status");
  return status && StatusHasNetRaw(*status);
}

base::Result<std::string> Readlink(const std::string& path) {
  for (size_t size = 128;; size *= 2) {
    std::string buf(size, '\0');
    ssize_t n = readlink(path.c_str(), buf.data(), size);
    if (n < 0) return base::Status::Error(fmt::format("readlink {}: {}", path, ErrnoText(errno)));
    if (static_cast<size_t>(n) < size) {
      buf.resize(static_cast<size_t>(n));
      return buf.substr(0, buf.find('\0'));
    }
  }
}

}  // namespace nb::host
