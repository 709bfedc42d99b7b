/*
 * MakeDirs builds the lock directory one level at a time, then LockProcess opens or creates the
 * lock file and takes an exclusive non-blocking flock that lasts as long as its descriptor.
 */
#include "host/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "log/log.h"

namespace nb::host {

namespace {

// Like `mkdir -p -m 0755`: std::filesystem would create them rwxrwxrwx less
// the umask.
std::error_code MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Existing levels are accepted; the 0755 mode is still reduced by the umask.
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return {errno, std::generic_category()};
    }
  }
  // Catches a final path that already exists as a non-directory, for which mkdir reports only
  // EEXIST.
  if (!std::filesystem::is_directory(dir)) return {ENOTDIR, std::generic_category()};
  return {};
}

}  // namespace

base::Status LockProcess(const std::string& dir, const std::string& name) {
  if (std::error_code ec = MakeDirs(dir)) {
    log::Fatalf("error creating locking directory ({}): {}", dir, ec.message());
  }
  std::string path = (std::filesystem::path(dir) / name).string();
  // The 0400 mode applies only on creation; a read-only descriptor is enough for flock.
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return base::Status::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  // A lock held elsewhere fails at once instead of waiting; errno is saved before close can change
  // it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    return base::Status::Error(std::strerror(err));
  }
  // Deliberately left open: closing it would release the lock.
  return base::Status::Ok();
}

}  // namespace nb::host
