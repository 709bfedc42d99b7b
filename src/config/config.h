// The configuration framework: the agent's identity, its named options and
// where each current value came from. Values are read from five sources,
// highest precedence first:
//   command line ("cmdline", or "args" for argument lists a caller passes),
//   environment ("environ": <EnvPrefix>_NAME_IN_UPPER_CASE),
//   JSON configuration files ("cfgfile"; the first file naming an option wins),
//   parameter store ("awsps"),
//   values applied later with SetMultipleWithSource (the agent uses "api"),
// and the registered default. A lower source never replaces a value that a
// higher source set, even when that value equals the default.
//
// One Config per process; written during start-up only, read afterwards
// (not thread-safe). Registered variables must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "config/flag_set.h"
#include "config/list_values.h"
#include "config/parameter_store.h"
#include "config/value.h"

namespace nb::config {

struct CurrentOption {
  std::string value;  // "secret" for a sensitive option
  std::string source;  // empty when no source set the option
  bool sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// Option name -> value text, as a source delivers them.
using OptionValues = std::map<std::string, std::string>;

class Config {
 public:
  // Identity, filled by the entry point before anything is registered.
  std::string name;
  std::string version;
  std::string synopsis;
  std::string config_file;  // comma separated; the variable of "config-file"
  std::string env_prefix;
  std::string parameter_store_prefix;  // comma separated; "parameter-store-prefix"
  std::string build_version;

  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Registers the framework's own options on the first call; every call
  // starts a new record of sources.
  void Init();

  // Registers an option bound to `var`: a plain variable (see kBindable) or
  // a Value of its own. The variable's value now is the default text.
  template <typename T>
  void Add(T* var, std::string name, std::string help) {
    if constexpr (std::is_base_of_v<Value, T>) {
      AddValue(var, std::move(name), std::move(help));
    } else {
      AddValue(owned_values_.emplace_back(std::make_unique<BoundValue<T>>(var)).get(),
               std::move(name), std::move(help));
    }
  }

  // Hidden options appear in usage output only when asked for.
  void Hide(std::initializer_list<std::string_view> names);
  // Sensitive options are masked in usage output and flagged in reports.
  void MarkSensitive(std::string_view name);

  // The process's arguments (after the program name) and environment
  // ("NAME=VALUE" entries). Parse reads these; the defaults are empty.
  void SetProcessArgs(std::vector<std::string> args) { process_args_ = std::move(args); }
  void SetEnvironment(std::vector<std::string> env) { environ_ = std::move(env); }
  // Makes the parameter-store client; the default talks to the AWS service.
  using StoreFactory =
      std::function<base::Result<std::unique_ptr<ParameterStore>>(const Environment&)>;
  void SetParameterStoreFactory(StoreFactory f) { store_factory_ = std::move(f); }

  // Reads every source. With no argument lists the process arguments are
  // used (source "cmdline"), otherwise the first list (source "args").
  // "version", "build-version", "help" and "help-json" print to standard
  // output and exit the process with status 0.
  base::Status Parse(const std::vector<std::vector<std::string>>& arg_lists = {});

  // Fills options that no source has set yet from `values`; refused values
  // and unknown names are skipped.
  void SetMultipleWithSource(std::string_view source, const OptionValues& values);

  // Every registered option, hidden ones included.
  CurrentOptions CurrentConfig() const;
  std::string SourceOf(std::string_view name) const;
  bool IsSet(std::string_view name) const { return flags_.IsSet(name); }
  // Sets one option by name as a source would (used when a derived setting
  // overrides an option). The source record is left alone.
  base::Status Set(std::string_view name, std::string_view text) { return flags_.Set(name, text); }
  const FlagSet& Flags() const { return flags_; }

  // Usage text and the JSON usage document (with a final line end).
  std::string UsageText(bool show_hidden) const;
  std::string UsageJson(bool show_hidden, bool indent) const;
  void Usage(bool show_hidden) const;
  void UsageJSON(bool show_hidden, bool indent) const;
  // The JSON usage document with hidden options and their scope.
  std::string MarshalJSON() const;

 private:
  std::set<std::string> Before() const;
  base::Status ParseArgs(const std::vector<std::string>& args, const std::string& source);
  OptionValues EnvironmentValues() const;
  base::Status ReadConfigFiles();
  base::Status ReadConfigFile(const std::string& path);
  base::Result<OptionValues> ReadParameterStore();
  base::Status SetMultiple(std::string_view source, const OptionValues& values);
  void AddValue(Value* value, std::string name, std::string help) {
    flags_.Var(value, std::move(name), std::move(help));
  }
  bool IsHidden(std::string_view name) const { return hidden_.contains(std::string(name)); }

  bool initialized_ = false;
  FlagSet flags_;
  std::vector<std::unique_ptr<Value>> owned_values_;
  std::set<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::map<std::string, std::string, std::less<>> sources_;
  std::vector<std::string> process_args_;
  std::vector<std::string> environ_;
  StoreFactory store_factory_;
  // Variables of the framework's own flags.
  bool version_flag_ = false;
  bool build_version_flag_ = false;
  bool help_flag_ = false;
  bool help_json_flag_ = false;
};

}  // namespace nb::config
