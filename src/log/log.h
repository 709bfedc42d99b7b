// The process-wide logger: eight levels, one line per message, written to
// standard error until start-up chooses a log file or the system log.
//
// Writers take a fmt format string: nb::log::Printf("listening on {}", addr).
// Lines are "[LEVEL] message" while the level is below INFO and
// "[LEVEL] pid[N] message" otherwise, after the local date and time; at level
// 7 (SOURCE) the caller's file:line comes before the message.
// Thread-safe: any task logs at any time; lines never interleave.
#pragma once

#include <fmt/format.h>

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace nb::log {

enum LogLevel : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,
};

// "DISABLED" .. "SOURCE"; a value outside 0..7 is a programming error.
std::string_view LevelName(int level);

// Clamps to 0..7; 7 stores 6 and turns source positions on, any other value
// turns them off.
void SetLevel(int level);
int Level();
inline bool Enabled(int level) { return Level() >= level; }

// A format string that also remembers where the writer was called from.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s,  // NOLINT(google-explicit-constructor)
                     std::source_location loc = std::source_location::current())
      : fmt(s), where(loc) {}
  fmt::format_string<Args...> fmt;
  std::source_location where;
};
template <typename... Args>
using Fmt = FormatAt<std::type_identity_t<Args>...>;

// Writes one line at `level` (when enabled) with the given label.
void WriteLine(int level, std::string_view message, const std::source_location& where);
// Exits the process with status 1 after writing (when FATAL is enabled).
[[noreturn]] void FatalLine(std::string_view message, const std::source_location& where);
// Writes at FATAL (when ERROR is enabled), then throws base::InternalError.
[[noreturn]] void PanicLine(std::string message, const std::source_location& where);

template <typename... Args>
void Writef(int level, Fmt<Args...> f, Args&&... args) {
  if (!Enabled(level)) return;
  WriteLine(level, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
void Debugf(Fmt<Args...> f, Args&&... args) {
  if (!Enabled(kDebug)) return;
  WriteLine(kDebug, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
void Verbosef(Fmt<Args...> f, Args&&... args) {
  if (!Enabled(kVerbose)) return;
  WriteLine(kVerbose, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
void Printf(Fmt<Args...> f, Args&&... args) {
  if (!Enabled(kInfo)) return;
  WriteLine(kInfo, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
void Warnf(Fmt<Args...> f, Args&&... args) {
  if (!Enabled(kWarn)) return;
  WriteLine(kWarn, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
void Errorf(Fmt<Args...> f, Args&&... args) {
  if (!Enabled(kError)) return;
  WriteLine(kError, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
[[noreturn]] void Fatalf(Fmt<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
[[noreturn]] void Panicf(Fmt<Args...> f, Args&&... args) {
  PanicLine(fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
}

}  // namespace nb::log
