// The stack of the calling thread as text, for failure reports. Taken where
// a failure is caught while its frames are still on the stack (a terminate
// handler, or a catch on the failing task's own thread).
#pragma once

#include <string>

namespace nb::base {

// One frame a line, innermost first.
std::string StackTrace();

}  // namespace nb::base
