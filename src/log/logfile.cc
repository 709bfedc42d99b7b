/*
 * Implements a file sink that reopens its path when the file there is removed or replaced, and
 * that renames the file to a time-stamped backup before a write would pass MaxSize. Open and each
 * Write go through prepare, which compares the device and inode of the file at the path with those
 * of the open descriptor, closes on a mismatch, rotates when the write would overflow, and reopens
 * when nothing is open. rotate prunes old backups found by ListBackups and takes the next name
 * from last_, which is read from disk at the first rotation and advanced in memory after that.
 */
#include "log/logfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace nb::log {
namespace {

namespace fs = std::filesystem;

bool AllDigits(std::string_view s) {
  // Empty input is rejected, so a name ending in a bare "." after the stamp is not a backup.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses the part after "NAME." of a backup: eight digits, ".", four digits,
// and optionally "." and a counter. Anything else (NAME.backup, NAME.1) is
// not ours and is left alone.
std::optional<LogFileWriter::Backup> ParseBackupSuffix(std::string_view suffix) {
  // Thirteen characters is the stamp alone: indices 0 to 7 are digits, 8 is the dot, and 9 to 12
  // are digits.
  if (suffix.size() < 13 || suffix[8] != '.' || !AllDigits(suffix.substr(0, 8)) ||
      !AllDigits(suffix.substr(9, 4))) {
    return std::nullopt;
  }
  LogFileWriter::Backup b;
  b.ts = std::string(suffix.substr(0, 13));
  if (suffix.size() == 13) return b;
  std::string_view counter = suffix.substr(13);
  if (counter[0] != '.' || !AllDigits(counter.substr(1))) return std::nullopt;
  counter.remove_prefix(1);
  auto [end, ec] = std::from_chars(counter.data(), counter.data() + counter.size(), b.index);
  // A counter too large for uint64_t is pinned at the maximum, so it still sorts as the newest
  // within its minute.
  if (ec == std::errc::result_out_of_range) b.index = std::numeric_limits<uint64_t>::max();
  return b;
}

// Gives the UTC minute as eight digits, a dot and four digits, the same 13-character form
// ParseBackupSuffix accepts.
std::string UtcStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return buf;
}

}  // namespace

LogFileWriter::LogFileWriter(std::string path, Options options, Clock now)
    : fileName_(std::move(path)), options_(options), now_(std::move(now)) {}

LogFileWriter::~LogFileWriter() { closeFile(); }

base::Result<std::unique_ptr<LogFileWriter>> LogFileWriter::Open(std::string path, Options options,
                                                                 Clock now) {
  // Plain new, because the constructor is private and make_unique cannot reach it.
  std::unique_ptr<LogFileWriter> w(new LogFileWriter(std::move(path), options, std::move(now)));
  // With no descriptor yet, prepare(0) only opens, so an existing oversized file is kept until the
  // first write.
  if (base::Status s = w->prepare(0); !s.ok()) return s;
  return w;
}

base::Status LogFileWriter::Write(std::string_view bytes) {
  // Size is checked before writing, so a file is rotated before a write would push it past
  // MaxSize; the write itself always lands whole in one file.
  if (base::Status s = prepare(bytes.size()); !s.ok()) return s;
  while (!bytes.empty()) {
    // O_APPEND puts every write at the current end; the loop resumes after partial writes and
    // after EINTR.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Status::Error(fmt::format("write {}: {}", fileName_, std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::Ok();
}

base::Status LogFileWriter::prepare(size_t n) {
  if (fd_ >= 0) {
    struct stat st {};
    // stat by path, not fstat on the descriptor: a file deleted or renamed from outside leaves
    // nothing, or a different inode, at the path.
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      closeFile();  // moved away or replaced from outside: start on the path again
    } else if (options_.MaxSize > 0 && st.st_size + static_cast<int64_t>(n) > options_.MaxSize) {
      // Closed before the rename so that openFile then creates a fresh file at the path.
      closeFile();
      rotate();
    }
  }
  if (fd_ < 0) return openFile();
  return base::Status::Ok();
}

base::Status LogFileWriter::openFile() {
  int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    return base::Status::Error(fmt::format("open {}: {}", fileName_, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(fd);
    return base::Status::Error(fmt::format("stat {}: {}", fileName_, std::strerror(err)));
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (options_.CaptureStderr) {
    // Buffered stdio output is flushed to its old target before the descriptor is replaced;
    // redoing this on every open makes the streams follow each new file after a rotation.
    std::fflush(stderr);
    ::dup2(fd_, STDERR_FILENO);
  }
  if (options_.CaptureStdout) {
    std::fflush(stdout);
    ::dup2(fd_, STDOUT_FILENO);
  }
  return base::Status::Ok();
}

void LogFileWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<LogFileWriter::Backup> LogFileWriter::ListBackups(const std::string& path) {
  fs::path p(path);
  // A bare file name means its backups are looked for in the current directory.
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  std::string prefix = p.filename().string() + ".";
  std::vector<Backup> backups;
  std::error_code ec;
  // The error_code form turns an unreadable directory into an empty list instead of an exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::optional<Backup> b = ParseBackupSuffix(std::string_view(name).substr(prefix.size()));
    if (!b) continue;
    b->path = (dir / name).string();
    backups.push_back(std::move(*b));
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    // Fixed-width digit stamps sort as text in time order; within one minute the higher counter is
    // newer.
    return a.ts != b.ts ? a.ts > b.ts : a.index > b.index;
  });
  return backups;
}

// Rotation never fails visibly: a failed delete leaves an extra backup, and a
// failed rename leaves the writer appending to the same file when it reopens.
void LogFileWriter::rotate() {
  std::optional<std::vector<Backup>> backups;
  if (options_.MaxBackups >= 1) {
    backups = ListBackups(fileName_);
    // With MaxBackups N, only N-1 backups are kept so that the rename below makes N; for N = 2
    // with ".1" and the counter-free backup present, newest first, only ".1" survives.
    auto keep = static_cast<size_t>(options_.MaxBackups - 1);
    if (backups->size() >= static_cast<size_t>(options_.MaxBackups)) {
      for (size_t i = keep; i < backups->size(); ++i) ::unlink((*backups)[i].path.c_str());
    }
  }
  std::string ts = UtcStamp(now_());
  if (!last_) {
    // last_ comes from the newest backup on disk only once, so a counter left by an earlier run
    // continues: with ".3" present in the current minute, the next backup gets ".4".
    if (!backups) backups = ListBackups(fileName_);
    last_ = backups->empty() ? Backup{} : backups->front();
  }
  std::string target;
  // Same minute as the last backup: bump the counter; a new minute starts a name without a
  // counter, at index 0.
  if (ts == last_->ts) {
    ++last_->index;
    target = fmt::format("{}.{}.{}", fileName_, ts, last_->index);
  } else {
    last_ = Backup{ts, 0, {}};
    target = fmt::format("{}.{}", fileName_, ts);
  }
  ::rename(fileName_.c_str(), target.c_str());
}

}  // namespace nb::log
