/*
 * Implements the process-wide logger. The level and the source-position flag are atomics that each
 * writer reads without a lock. The destination and the date-and-time flag are guarded by
 * g_write_mu, which is held while a line is formatted and written. As a result, lines never
 * interleave with each other or with a destination change. The fatal paths start a detached timer
 * thread before writing, so a blocked destination cannot keep the process alive. FirstTime keeps a
 * bounded set of messages for once-only logging.
 */
#include "log/log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/internal_error.h"

namespace nb::log {
namespace {

// Indexed by level value, so the order must match the LogLevel numbers.
constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                       "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
constexpr size_t kMaxRemembered = 4096;

class StderrWriter : public LineWriter {
 public:
  base::Status Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushing after each line keeps buffered standard error output from lagging behind or being
    // lost at _Exit.
    std::fflush(stderr);
    return base::Status::Ok();
  }
};

// Starts at INFO, so lines carry the process id until start-up changes the level.
std::atomic<int> g_level{kInfo};
std::atomic<bool> g_source_positions{false};
std::mutex g_level_mu;

// The destination and whether lines carry the date and time; g_write_mu
// serialises lines and destination changes.
std::mutex g_write_mu;
StderrWriter g_stderr;
// Replaced only under g_write_mu, so no line is written through a writer that is being destroyed.
std::unique_ptr<LineWriter> g_writer;  // null: standard error
// UseSyslog turns this off because the system log stamps its own time.
bool g_date_time = true;

std::mutex g_once_mu;
std::unordered_set<std::string> g_seen;

std::string FormatLine(int level, std::string_view message, const SourceLocation& where,
                       bool date_time, bool with_pid) {
  std::string line;
  line.reserve(message.size() + 64);
  if (date_time) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    // localtime_r fills the caller's tm instead of a shared buffer, so concurrent calls cannot
    // clobber each other.
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    line += stamp;
  }
  if (g_source_positions.load(std::memory_order_relaxed)) {
    // Only the base name of the caller's file is shown, as in "log.cc:42: ".
    line += std::filesystem::path(where.file_name()).filename().string();
    line += fmt::format(":{}: ", where.line());
  }
  if (!with_pid) {
    line += fmt::format("[{}] {}", LevelName(level), message);
  } else {
    line += fmt::format("[{}] pid[{}] {}", LevelName(level), getpid(), message);
  }
  // A message that already ends in a newline keeps it, and any other message gets one, so every
  // line handed to a writer ends in exactly one line end.
  if (line.back() != '\n') line += '\n';
  return line;
}

void SetWriter(std::unique_ptr<LineWriter> writer, bool date_time) {
  std::lock_guard lock(g_write_mu);
  g_writer = std::move(writer);
  g_date_time = date_time;
}

void WriteLineWithPid(int level, std::string_view message, const SourceLocation& where,
                      bool with_pid) {
  std::lock_guard lock(g_write_mu);
  std::string line = FormatLine(level, message, where, g_date_time, with_pid);
  // A null writer means standard error, the destination at start and after UseStderr.
  LineWriter& writer = g_writer ? *g_writer : g_stderr;
  // A failing log has nowhere to report to; the line is dropped.
  (void)writer.Write(line);
}

}  // namespace

std::string_view LevelName(int level) {
  if (level < 0 || level > 7) {
    throw base::InternalError(fmt::format("log level {} out of range", level));
  }
  return kNames[level];
}

void SetLevel(int level) {
  std::lock_guard lock(g_level_mu);
  // Out-of-range requests are clamped, not rejected: SetLevel(9) acts as SOURCE and SetLevel(-1)
  // as DISABLED.
  level = std::clamp(level, 0, 7);
  // The lock keeps the flag and the level from two concurrent calls from mixing; readers still
  // load each one on its own.
  g_source_positions = level == kSource;
  g_level = level == kSource ? kDebug : level;
}

int Level() { return g_level.load(std::memory_order_relaxed); }

base::Status UseLogfile(const std::string& path, const LogFileWriter::Options& options) {
  // The file is opened before g_write_mu is taken, so a slow open does not stall logging; on
  // failure the old destination stays.
  auto writer = LogFileWriter::Open(path, options);
  if (!writer.ok()) return writer.status();
  std::lock_guard lock(g_write_mu);
  g_writer = std::move(writer).value();  // keeps the date and time setting
  return base::Status::Ok();
}

base::Status UseSyslog(const std::string& tag, SyslogWriter::Options options) {
  auto writer = SyslogWriter::Dial(tag, std::move(options));
  if (!writer.ok()) return writer.status();
  SetWriter(std::move(writer).value(), false);
  return base::Status::Ok();
}

void UseStderr() { SetWriter(nullptr, true); }

void WriteLine(int level, std::string_view message, const SourceLocation& where) {
  // The process id appears only at INFO and above, matching the line forms described in log.h.
  WriteLineWithPid(level, message, where, Level() >= kInfo);
}

void WriteAgentFatalLine(std::string_view message, const SourceLocation& where) {
  if (Enabled(kFatal)) WriteLineWithPid(kFatal, message, where, true);
}

void ExitAfter(int status, std::chrono::seconds delay) {
  // A plain thread that cannot throw: this runs on failure paths (a terminate
  // handler among them) where the failure may be that no thread can start,
  // and then the process simply goes on to its exit without the backstop.
  struct Backstop {
    int status;
    std::chrono::seconds delay;
  };
  // The nothrow form of new returns null instead of throwing, which keeps this function usable
  // from a terminate handler.
  auto* b = new (std::nothrow) Backstop{status, delay};
  if (b == nullptr) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        // The new thread copies the parameters and frees the block itself, because the starting
        // thread returns at once.
        Backstop b = *static_cast<Backstop*>(p);
        delete static_cast<Backstop*>(p);
        std::this_thread::sleep_for(b.delay);
        // _Exit ends the process without running exit handlers or destructors, either of which
        // could block.
        std::_Exit(b.status);
      },
      b);
  pthread_attr_destroy(&attr);
  // A thread that never started never took ownership of the block, so it is freed here.
  if (rc != 0) delete b;
}

void FatalLine(std::string_view message, const SourceLocation& where) {
  // The backstop starts before the write. A write stuck on a full pipe or an unresponsive system
  // log still ends the process after five seconds, with the same status.
  ExitAfter(1, kFatalExitBackstop);
  if (Enabled(kFatal)) WriteLine(kFatal, message, where);
  // Flushes every stdio stream, because _Exit does not.
  std::fflush(nullptr);
  std::_Exit(1);
}

void FatalExitLine(int status, std::string_view message, const SourceLocation& where) {
  ExitAfter(status, kFatalExitBackstop);
  WriteAgentFatalLine(message, where);
  std::fflush(nullptr);
  std::_Exit(status);
}

void PanicLine(std::string message, const SourceLocation& where) {
  // The check uses ERROR while the line is labelled FATAL, as log.h describes.
  if (Enabled(kError)) WriteLine(kFatal, message, where);
  throw base::InternalError(std::move(message));
}

bool FirstTime(std::string_view text) {
  std::lock_guard lock(g_once_mu);
  // When the set is full and the text is new, everything is forgotten and the text starts a fresh
  // set, so texts seen before the reset return true again. A text already in the full set still
  // returns false.
  if (g_seen.size() >= kMaxRemembered && !g_seen.contains(std::string(text))) g_seen.clear();
  return g_seen.emplace(text).second;
}

}  // namespace nb::log
