/*
 * Keeps the registered options by name, parses argument lists into them, and records which ones
 * were set. Var records each option together with its default text. Parse walks the arguments left
 * to right until it reaches a non-option, "--" or an error, and the arguments it did not consume
 * stay available through Args. Set and Parse both add the option's name to the same set of set
 * names, which IsSet reads.
 */
#include "config/flag_set.h"

#include <fmt/format.h>

#include "base/go_quote.h"
#include "log/log.h"

namespace nb::config {

void FlagSet::Var(Value* value, std::string name, std::string usage) {
  // A name may be registered only once. A second registration panics instead of replacing the
  // first binding.
  if (flags_.contains(name)) log::Panicf("flag redefined: {}", name);
  // The default text is the variable's value at registration time. Later changes to the variable
  // do not change it.
  Flag f{name, std::move(usage), value->String(), value};
  flags_.emplace(std::move(name), std::move(f));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

base::Status FlagSet::Set(std::string_view name, std::string_view text) {
  const Flag* f = Lookup(name);
  if (f == nullptr) return base::Status::Error(fmt::format("no such flag -{}", name));
  if (auto st = f->value->Set(text); !st.ok()) return st;
  // The option's own stored name is recorded, so the record does not depend on the caller's view.
  set_.insert(f->name);
  return {};
}

base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  auto stop = [&](size_t at) { rest_.assign(args.begin() + static_cast<ptrdiff_t>(at), args.end()); };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any word not starting with '-' ends the options without being consumed.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    // After one or two dashes, a name starting with '-' (as in "---x") or '=' (as in "-=x") is
    // refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      stop(i);
      return base::Status::Error(fmt::format("bad flag syntax: {}", s));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // The search starts at 1 because position 0 cannot be '='. "-a=b=c" gives name "a" and value
    // "b=c".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* f = Lookup(name);
    if (f == nullptr) {
      stop(i);
      return base::Status::Error(fmt::format("flag provided but not defined: -{}", name));
    }
    // A bool flag never takes the next argument. "-dry-run false" sets true and stops at "false".
    if (f->value->IsBoolFlag()) {
      if (has_value) {
        if (auto st = f->value->Set(value); !st.ok()) {
          stop(i);
          return base::Status::Error(fmt::format("invalid boolean value {} for -{}: {}",
                                                 base::Quote(value), name, st.message()));
        }
      } else if (auto st = f->value->Set("true"); !st.ok()) {
        stop(i);
        return base::Status::Error(
            fmt::format("invalid boolean flag {}: {}", name, st.message()));
      }
    } else {
      // The next argument is taken even if it starts with '-'. "-api-token -x" sets the token to
      // "-x".
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) {
        stop(i);
        return base::Status::Error(fmt::format("flag needs an argument: -{}", name));
      }
      if (auto st = f->value->Set(value); !st.ok()) {
        stop(i);
        return base::Status::Error(fmt::format("invalid value {} for flag -{}: {}",
                                               base::Quote(value), name, st.message()));
      }
    }
    set_.insert(f->name);
  }
  // i is already past anything consumed, including "--", so the remaining arguments start at the
  // first one left unparsed.
  stop(i);
  return {};
}

}  // namespace nb::config
