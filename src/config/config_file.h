// JSON configuration files: one JSON object whose keys are option names.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nb::config {

struct FileEntries {
  bool missing = false;     // the file could not be opened or read
  std::string open_error;  // why it could not be opened; empty for a read error
  // (option name, value text) in the file's key order.
  std::vector<std::pair<std::string, std::string>> entries;
};

// Reads and decodes `path`. A file that cannot be opened or read comes back
// as `missing` with the open error; a file that is not one JSON object is an
// error; JSON null holds no options. Values become text the way the option parser expects them:
// texts stay texts, true/false, numbers in shortest form with an exponent from one million upwards
// or below 0.0001 (so the number 1000000 reads as "1e+06").
base::Result<FileEntries> ReadConfigFile(const std::string& path);

}  // namespace nb::config
