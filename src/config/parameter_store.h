// The parameter store source: a client that lists the parameters directly
// under a path (with decryption), page by page, and the reading of every
// configured prefix into option values.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nb::config {

// A process environment as "NAME=VALUE" entries, looked up by name.
class Environment {
 public:
  explicit Environment(const std::vector<std::string>& entries);
  // Empty when unset.
  std::string Get(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

struct Parameter {
  std::string name;
  std::string value;
};

struct ParameterPage {
  std::vector<Parameter> parameters;
  std::string next_token;  // empty on the last page
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // One page of the parameters directly under `path` (not recursive),
  // decrypted; `next_token` is empty for the first page.
  virtual base::Result<ParameterPage> GetParametersByPath(const std::string& path,
                                                          const std::string& next_token) = 0;
};

// Reads every prefix of the comma-separated `prefixes` (each given a trailing
// "/"), following continuation tokens until one is empty or repeats. A
// parameter's option name is its name without the prefix; a parameter named
// exactly like the prefix is ignored; the first value found for a name wins.
base::Result<std::map<std::string, std::string>> ReadParameters(ParameterStore& store,
                                                                std::string_view prefixes);

}  // namespace nb::config
