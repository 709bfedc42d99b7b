// Fuzzes the agent's option files: the input is the content of a JSON
// configuration file. It is read the way start-up reads one, and every entry
// is offered to the agent's whole option table, so each option's parser sees
// whatever a file can hold. Reading ends in entries or an error value, and
// every entry is taken or refused with an error value, never a crash.
#include "config/config_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/testing_agent_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("config", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  auto file = nb::config::ReadConfigFile("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  if (!file.ok() || file->missing) return 0;
  nb::config::TestAgentConfig agent("");
  for (const auto& [name, text] : file->entries) {
    // A file naming further files is followed by start-up; here the
    // content alone is under test, and another path could name anything.
    if (name == "config-file") continue;
    (void)agent.cfg.Set(name, text);
  }
  return 0;
}
