// Where the logger's finished lines go: standard error, the log file or the
// system log. The logger serialises calls, so a writer need not lock.
#pragma once

#include <string_view>

#include "base/result.h"

namespace nb::log {

class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Writes one formatted line (ending in a line end). An error is the
  // caller's to drop: nothing useful can be logged about a failing log.
  virtual base::Status Write(std::string_view line) = 0;
};

}  // namespace nb::log
