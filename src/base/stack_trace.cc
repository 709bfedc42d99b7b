/*
 * Collects up to 64 return addresses of the calling thread and writes each symbolized frame as a
 * line; yields empty text if symbolizing fails.
 */
#include "base/stack_trace.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace nb::base {

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n && symbols; ++i) {
    out += symbols.get()[i];
    out += '\n';
  }
  return out;
}

}  // namespace nb::base
