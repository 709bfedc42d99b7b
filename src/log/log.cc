#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/internal_error.h"

namespace nb::log {
namespace {

constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                       "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

std::atomic<int> g_level{kInfo};
std::atomic<bool> g_source_positions{false};
std::mutex g_write_mu;

std::string FormatLine(int level, std::string_view message, const std::source_location& where) {
  std::string line;
  line.reserve(message.size() + 64);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  line += stamp;
  if (g_source_positions.load(std::memory_order_relaxed)) {
    line += std::filesystem::path(where.file_name()).filename().string();
    line += fmt::format(":{}: ", where.line());
  }
  if (Level() < kInfo) {
    line += fmt::format("[{}] {}", LevelName(level), message);
  } else {
    line += fmt::format("[{}] pid[{}] {}", LevelName(level), getpid(), message);
  }
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

std::string_view LevelName(int level) {
  if (level < 0 || level > 7) {
    throw base::InternalError(fmt::format("log level {} out of range", level));
  }
  return kNames[level];
}

void SetLevel(int level) {
  std::lock_guard lock(g_write_mu);
  level = std::clamp(level, 0, 7);
  g_source_positions = level == kSource;
  g_level = level == kSource ? kDebug : level;
}

int Level() { return g_level.load(std::memory_order_relaxed); }

void WriteLine(int level, std::string_view message, const std::source_location& where) {
  std::string line = FormatLine(level, message, where);
  std::lock_guard lock(g_write_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void FatalLine(std::string_view message, const std::source_location& where) {
  if (Enabled(kFatal)) WriteLine(kFatal, message, where);
  std::fflush(nullptr);
  std::_Exit(1);
}

void PanicLine(std::string message, const std::source_location& where) {
  if (Enabled(kError)) WriteLine(kFatal, message, where);
  throw base::InternalError(std::move(message));
}

}  // namespace nb::log
