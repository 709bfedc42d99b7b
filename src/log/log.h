// The process-wide logger: eight levels, one line per message, written to
// standard error until start-up chooses a log file or the system log.
//
// Writers take a fmt format string (nb::log::Printf("listening on {}", addr)),
// or plain arguments (Print, Println, ...; see log/sprint.h for how they join).
// Lines are "[LEVEL] message" while the level is below INFO and
// "[LEVEL] pid[N] message" otherwise, after the local date and time (left out
// for the system log, which stamps its own); at level 7 (SOURCE) the caller's
// file:line comes before the message.
// Thread-safe: any task logs at any time; lines never interleave.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "log/line_writer.h"
#include "log/logfile.h"
#include "log/source_location.h"
#include "log/sprint.h"
#include "log/syslog.h"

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

// Destinations. Each replaces the current one; the level is kept.
// The log file: opened at once (an open error is returned).
base::Status UseLogfile(const std::string& path, const LogFileWriter::Options& options);
// The system log with `tag`; lines lose their date and time.
base::Status UseSyslog(const std::string& tag, SyslogWriter::Options options = {});
// Standard error with date and time, as at start.
void UseStderr();

// A format string that also remembers where the writer was called from.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s,  // NOLINT(google-explicit-constructor)
                     SourceLocation loc = SourceLocation::current())
      : fmt(s), where(loc) {}
  fmt::format_string<Args...> fmt;
  SourceLocation where;
};
template <typename... Args>
using Fmt = FormatAt<std::type_identity_t<Args>...>;

// The first argument of a plain writer; it also remembers the call site.
struct FirstArg {
  template <typename T>
  FirstArg(const T& v,  // NOLINT(google-explicit-constructor)
           SourceLocation loc = SourceLocation::current())
      : arg(MakePrintArg(v)), where(loc) {}
  PrintArg arg;
  SourceLocation where;
};

// Writes one line at `level` (when enabled) with the given label.
void WriteLine(int level, std::string_view message, const SourceLocation& where);
// Writes one FATAL line (unless logging is DISABLED) in the agent-level form
// "[FATAL] pid[N] message", with the process id at every level: the lines
// that end the agent with a status of its own name the process that ended.
void WriteAgentFatalLine(std::string_view message, const SourceLocation& where);
// Ends the process with `status` after `delay` from a thread of its own, so
// that a stalled log destination cannot keep a failing process alive. Never
// throws; when no thread can be started there is no backstop.
void ExitAfter(int status, std::chrono::seconds delay);
inline constexpr std::chrono::seconds kFatalExitBackstop{5};
// Exits the process with status 1 after writing (when FATAL is enabled).
[[noreturn]] void FatalLine(std::string_view message, const SourceLocation& where);
// The agent-level fatal exit: the agent-level FATAL line, then the given exit
// status. The process ends within five seconds even when writing the line
// blocks.
[[noreturn]] void FatalExitLine(int status, std::string_view message, const SourceLocation& where);
// Writes at FATAL (when ERROR is enabled), then throws base::InternalError.
[[noreturn]] void PanicLine(std::string message, const SourceLocation& where);

// True the first time `text` is seen. Remembers up to 4096 texts and then
// starts over, so a flood of distinct texts cannot grow memory without end.
bool FirstTime(std::string_view text);

template <typename... Args>
std::string JoinArgs(bool line, const FirstArg& first, const Args&... rest) {
  const PrintArg args[] = {first.arg, MakePrintArg(rest)...};
  return line ? Sprintln(args) : Sprint(args);
}

// ---- format-string writers

template <typename... Args>
void Writef(int level, Fmt<Args...> f, Args&&... args) {
  if (!Enabled(level)) return;
  WriteLine(level, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
void Debugf(Fmt<Args...> f, Args&&... args) {
  Writef<Args...>(kDebug, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Verbosef(Fmt<Args...> f, Args&&... args) {
  Writef<Args...>(kVerbose, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Printf(Fmt<Args...> f, Args&&... args) {
  Writef<Args...>(kInfo, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(Fmt<Args...> f, Args&&... args) {
  Writef<Args...>(kWarn, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Errorf(Fmt<Args...> f, Args&&... args) {
  Writef<Args...>(kError, f, std::forward<Args>(args)...);
}
template <typename... Args>
[[noreturn]] void Fatalf(Fmt<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
}
// Fatalf with an exit status of its own: start-up checks end with 1, 3, 4,
// 5, 7 or 9 depending on what failed.
template <typename... Args>
[[noreturn]] void FatalExit(int status, Fmt<Args...> f, Args&&... args) {
  FatalExitLine(status, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
[[noreturn]] void Panicf(Fmt<Args...> f, Args&&... args) {
  PanicLine(fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
}
// Writes at `level` only the first time this exact message comes up: for
// notices that outside input could otherwise repeat without bound.
template <typename... Args>
void Oncef(int level, Fmt<Args...> f, Args&&... args) {
  if (!Enabled(level)) return;
  std::string message = fmt::format(f.fmt, std::forward<Args>(args)...);
  if (FirstTime(message)) WriteLine(level, message, f.where);
}

// ---- plain and line writers

template <typename... Args>
void WriteArgs(int level, bool line, const FirstArg& first, const Args&... rest) {
  if (Enabled(level)) WriteLine(level, JoinArgs(line, first, rest...), first.where);
}
template <typename... Args>
void Writeln(int level, const FirstArg& first, const Args&... rest) {
  WriteArgs(level, true, first, rest...);
}
template <typename... Args>
void Debug(const FirstArg& first, const Args&... rest) {
  WriteArgs(kDebug, false, first, rest...);
}
template <typename... Args>
void Debugln(const FirstArg& first, const Args&... rest) {
  WriteArgs(kDebug, true, first, rest...);
}
template <typename... Args>
void Print(const FirstArg& first, const Args&... rest) {
  WriteArgs(kInfo, false, first, rest...);
}
template <typename... Args>
void Println(const FirstArg& first, const Args&... rest) {
  WriteArgs(kInfo, true, first, rest...);
}
template <typename... Args>
void Warn(const FirstArg& first, const Args&... rest) {
  WriteArgs(kWarn, false, first, rest...);
}
template <typename... Args>
void Warnln(const FirstArg& first, const Args&... rest) {
  WriteArgs(kWarn, true, first, rest...);
}
template <typename... Args>
[[noreturn]] void Fatal(const FirstArg& first, const Args&... rest) {
  FatalLine(JoinArgs(false, first, rest...), first.where);
}
template <typename... Args>
[[noreturn]] void Fatalln(const FirstArg& first, const Args&... rest) {
  FatalLine(JoinArgs(true, first, rest...), first.where);
}
template <typename... Args>
[[noreturn]] void Panic(const FirstArg& first, const Args&... rest) {
  PanicLine(JoinArgs(false, first, rest...), first.where);
}
template <typename... Args>
[[noreturn]] void Panicln(const FirstArg& first, const Args&... rest) {
  PanicLine(JoinArgs(true, first, rest...), first.where);
}

// A logger value for components that take one (the API client): each method
// forwards to the writer of the same name, so it follows the process-wide
// level and destination.
class Logger {
 public:
  template <typename... Args>
  void Debug(const FirstArg& first, const Args&... rest) const {
    log::Debug(first, rest...);
  }
  template <typename... Args>
  void Debugf(Fmt<Args...> f, Args&&... args) const {
    log::Debugf<Args...>(f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugln(const FirstArg& first, const Args&... rest) const {
    log::Debugln(first, rest...);
  }
  template <typename... Args>
  void Print(const FirstArg& first, const Args&... rest) const {
    log::Print(first, rest...);
  }
  template <typename... Args>
  void Printf(Fmt<Args...> f, Args&&... args) const {
    log::Printf<Args...>(f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Println(const FirstArg& first, const Args&... rest) const {
    log::Println(first, rest...);
  }
  template <typename... Args>
  void Warn(const FirstArg& first, const Args&... rest) const {
    log::Warn(first, rest...);
  }
  template <typename... Args>
  void Warnf(Fmt<Args...> f, Args&&... args) const {
    log::Warnf<Args...>(f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnln(const FirstArg& first, const Args&... rest) const {
    log::Warnln(first, rest...);
  }
  template <typename... Args>
  [[noreturn]] void Fatal(const FirstArg& first, const Args&... rest) const {
    log::Fatal(first, rest...);
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(Fmt<Args...> f, Args&&... args) const {
    log::Fatalf<Args...>(f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  [[noreturn]] void Fatalln(const FirstArg& first, const Args&... rest) const {
    log::Fatalln(first, rest...);
  }
  template <typename... Args>
  [[noreturn]] void Panic(const FirstArg& first, const Args&... rest) const {
    log::Panic(first, rest...);
  }
  template <typename... Args>
  [[noreturn]] void Panicf(Fmt<Args...> f, Args&&... args) const {
    log::Panicf<Args...>(f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  [[noreturn]] void Panicln(const FirstArg& first, const Args&... rest) const {
    log::Panicln(first, rest...);
  }
};

}  // namespace nb::log
