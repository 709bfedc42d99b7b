// Where a log writer was called from. clang 14 with libstdc++ 12 (the fuzz
// build) has no SourceLocation; its builtins give the same two facts.
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
namespace nb::log {
using SourceLocation = std::source_location;
}  // namespace nb::log
#else
namespace nb::log {
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    SourceLocation here;
    here.file_ = file;
    here.line_ = line;
    return here;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
}  // namespace nb::log
#endif
