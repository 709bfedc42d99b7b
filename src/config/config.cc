#include "config/config.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "config/config_file.h"
#include "config/redact.h"
#include "config/split.h"
#include "base/go_quote.h"
#include "config/ssm_client.h"
#include "log/log.h"

namespace nb::config {
namespace {

[[noreturn]] void PrintAndExit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace

void Config::Init() {
  if (!initialized_) {
    initialized_ = true;
    Add(&config_file, "config-file", "Read configuration from this array of files");
    Add(&parameter_store_prefix, "parameter-store-prefix",
        "Parameter store prefixes comma separated");
    Add(&version_flag_, "version", "Show version and exit");
    Add(&build_version_flag_, "build-version", "Show build version and exit");
    Add(&help_flag_, "help", "Show this usage message");
    Add(&help_flag_, "h", "Show this usage message");
    Add(&help_json_flag_, "help-json", "Show this usage message as JSON");
    Hide({"h", "build-version"});
  }
  sources_.clear();
}

void Config::Hide(std::initializer_list<std::string_view> names) {
  for (auto n : names) hidden_.emplace(n);
}

void Config::MarkSensitive(std::string_view name) { sensitive_.emplace(name); }

std::string Config::SourceOf(std::string_view name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

base::Status Config::ParseArgs(const std::vector<std::string>& args, const std::string& source) {
  std::map<std::string, std::string> before;
  for (const auto& n : flags_.SetNames()) before[n] = flags_.Lookup(n)->value->String();
  auto st = flags_.Parse(args);
  // Only options whose text this parse changed are credited to it.
  for (const auto& n : flags_.SetNames()) {
    std::string now = flags_.Lookup(n)->value->String();
    auto it = before.find(n);
    if ((it == before.end() ? std::string() : it->second) != now) sources_[n] = source;
  }
  return st;
}

OptionValues Config::EnvironmentValues() const {
  OptionValues values;
  std::string prefix = env_prefix + "_";
  for (const auto& e : environ_) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || !e.starts_with(prefix) || eq < prefix.size()) continue;
    std::string option = e.substr(prefix.size(), eq - prefix.size());
    for (char& c : option) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    values.emplace(std::move(option), e.substr(eq + 1));
  }
  return values;
}

base::Status Config::ReadConfigFile(const std::string& path) {
  auto file = config::ReadConfigFile(path);
  if (!file.ok()) return file.status();
  if (file->missing) {
    // The default files are optional; a file someone named must open.
    if (flags_.IsSet("config-file") && !file->open_error.empty()) {
      return base::Status::Error(file->open_error);
    }
    return {};
  }
  for (const auto& [option, text] : file->entries) {
    if (flags_.IsSet(option)) continue;
    auto st = flags_.Set(option, text);
    if (!st.ok()) {
      if (st.message().find("no such flag") != std::string::npos) continue;
      return base::Status::Error(fmt::format("invalid value {} for flag -{}: {}", base::Quote(text),
                                             option, st.message()));
    }
    sources_[option] = "cfgfile";
  }
  return {};
}

base::Status Config::ReadConfigFiles() {
  // A file may itself set config-file, which replaces config_file under the
  // loop: the files read are those of the list as it stood when the loop
  // began, taken from a copy.
  const std::string list = config_file;
  for (auto path : SplitText(list, ',')) {
    if (auto st = ReadConfigFile(std::string(path)); !st.ok()) return st;
  }
  return {};
}

base::Result<OptionValues> Config::ReadParameterStore() {
  if (parameter_store_prefix.empty()) return OptionValues{};
  Environment env(environ_);
  auto store = store_factory_ ? store_factory_(env) : MakeSsmClient(env);
  if (!store.ok()) return store.status();
  if (*store == nullptr) return base::Result<OptionValues>::Error("failed to create ssm client");
  return ReadParameters(**store, parameter_store_prefix);
}

base::Status Config::SetMultiple(std::string_view source, const OptionValues& values) {
  if (values.empty()) return {};
  const std::set<std::string> already = flags_.SetNames();
  base::Status err;
  for (const auto& [option, text] : values) {
    if (already.contains(option)) continue;
    auto st = flags_.Set(option, text);
    if (st.ok()) {
      sources_[option] = std::string(source);
    } else {
      err = st;
    }
  }
  return err;
}

base::Status Config::Parse(const std::vector<std::vector<std::string>>& arg_lists) {
  Init();
  if (env_prefix.find('=') != std::string::npos) {
    return base::Status::Error("invalid character in environment prefix: '='");
  }
  const std::vector<std::string>& args = arg_lists.empty() ? process_args_ : arg_lists.front();
  const std::string source = arg_lists.empty() ? "cmdline" : "args";

  // Pre-pass over the arguments, the environment and the files, so that a
  // broken argument or file is reported before anything else (even before
  // "version"). The values stay; the record of what is set is restored and
  // the passes below set the same values again.
  {
    auto set_before = flags_.SetNames();
    auto sources_before = sources_;
    base::Status st = flags_.Parse(args);
    if (st.ok()) {
      (void)SetMultiple("environ", EnvironmentValues());
      st = ReadConfigFiles();
    }
    flags_.RestoreSetNames(std::move(set_before));
    sources_ = std::move(sources_before);
    if (!st.ok()) return st;
  }

  if (auto st = ParseArgs(args, source); !st.ok()) return st;
  if (version_flag_) PrintAndExit(fmt::format("{} version {}\n", name, version));
  if (build_version_flag_) PrintAndExit(build_version + "\n");

  // Environment entries that name no option or hold refused values are
  // skipped without a word.
  (void)SetMultiple("environ", EnvironmentValues());
  if (auto st = ReadConfigFiles(); !st.ok()) return st;

  auto stored = ReadParameterStore();
  if (!stored.ok()) return stored.status();
  (void)SetMultiple("awsps", *stored);

  if (help_json_flag_) PrintAndExit(UsageJson(false, false));
  if (help_flag_) PrintAndExit(UsageText(false));
  return {};
}

void Config::SetMultipleWithSource(std::string_view source, const OptionValues& values) {
  OptionValues plain;
  for (const auto& [option, text] : values) {
    if (flags_.Lookup(option) != nullptr) plain.emplace(option, text);
  }
  (void)SetMultiple(source, plain);
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [n, f] : flags_.All()) {
    bool sensitive = sensitive_.contains(n);
    // A secret never leaves in clear: reports carry the flag and this text,
    // and a password inside a URL (a proxy's) is replaced.
    out[n] = CurrentOption{sensitive ? "secret" : RedactURLPasswords(f.value->String()),
                           SourceOf(n), sensitive};
  }
  return out;
}

}  // namespace nb::config
