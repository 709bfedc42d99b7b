/*
 * Answers two questions about the agent's surroundings. The first is whether a supervisor started
 * it, read once from the environment and cached for the life of the process. The second is whether
 * a file's permission bits stay within rwxr-xr--, found by rendering the mode as nine letters and
 * comparing them position by position.
 */
#include "host/supervisor.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/go_quote.h"
#include "log/log.h"

namespace nb::host {

namespace {
// Each '-' marks a permission the file must not have; a letter marks one it may have or lack.
constexpr std::string_view kAllowed = "rwxr-xr--";
}

bool IsSupervisorChild() {
  // A function-local static is initialised once even with concurrent callers, so the environment
  // is read and logged only on the first call.
  static const bool child = [] {
    const char* v = std::getenv("__NB_SUPERVISOR");
    bool yes = v != nullptr && *v != '\0';
    log::Debugf("IsSupervisorChild {}", yes);
    return yes;
  }();
  return child;
}

std::string PermissionText(unsigned mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string text(9, '-');
  for (int i = 0; i < 9; ++i) {
    // The mask runs from owner read (0400) down to others execute (01). For 07641 it hits 0400,
    // 0200, 040 and 01, giving "rw-r----x"; set-id and sticky bits lie above 0400 and are never
    // tested.
    if (mode & (0400u >> i)) text[i] = kLetters[i];
  }
  return text;
}

base::Status CheckExePermissions(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return base::Status::Error(fmt::format("Could not stat() file {}: stat {}: {}",
                                           base::Quote(path), path, std::strerror(errno)));
  }
  std::string actual = PermissionText(st.st_mode);
  for (size_t i = 0; i < kAllowed.size(); ++i) {
    // Only forbidden positions are checked, so fewer bits (0500) pass, while 0755 fails at the
    // last position, others execute.
    if (kAllowed[i] == '-' && actual[i] != '-') {
      return base::Status::Error(
          fmt::format("File permissions for {} are {} and that's more permissive than {}",
                      base::Quote(path), base::Quote(actual), base::Quote(kAllowed)));
    }
  }
  return base::Status::Ok();
}

}  // namespace nb::host
