// A list of texts the way the agent's messages print one (Go's %v of a
// string slice): "[a b c]", "[]" when empty; items are not quoted.
#pragma once

#include <string>

namespace nb::base {

template <typename Range>
std::string FormatList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += item;
  }
  return out + "]";
}

}  // namespace nb::base
