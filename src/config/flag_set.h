// The command-line option parser underneath the configuration framework: a
// set of named options bound to Values, a record of which ones some source
// has set, and the argument grammar
//   -name=value  --name=value  -name value (not for flags)  -name (flags)
// where parsing stops at the first argument that is not an option, and "--"
// ends the options. Error texts are fixed; nothing is printed.
//
// Not thread-safe; used during start-up only.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace nb::config {

struct Flag {
  std::string name;
  std::string usage;
  std::string default_text;  // the value's text when it was registered
  Value* value = nullptr;    // not owned
};

class FlagSet {
 public:
  // Registers `value` under `name`; a second registration of a name is a
  // programming error.
  void Var(Value* value, std::string name, std::string usage);
  const Flag* Lookup(std::string_view name) const;
  // Sets an option from a text and marks it set. Errors: "no such flag -NAME"
  // or the value's own error text.
  base::Status Set(std::string_view name, std::string_view text);
  // Parses options from `args` (without the program name). The arguments
  // after the last option are kept in Args().
  base::Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }

  bool IsSet(std::string_view name) const { return set_.contains(std::string(name)); }
  const std::set<std::string>& SetNames() const { return set_; }
  void RestoreSetNames(std::set<std::string> names) { set_ = std::move(names); }
  // Every option in name order.
  const std::map<std::string, Flag, std::less<>>& All() const { return flags_; }

 private:
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string> set_;
  std::vector<std::string> rest_;
};

}  // namespace nb::config
