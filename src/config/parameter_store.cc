#include "config/parameter_store.h"

#include "config/split.h"

namespace nb::config {

Environment::Environment(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    vars_.emplace(e.substr(0, eq), e.substr(eq + 1));  // the first entry of a name wins
  }
}

std::string Environment::Get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

base::Result<std::map<std::string, std::string>> ReadParameters(ParameterStore& store,
                                                                std::string_view prefixes) {
  std::map<std::string, std::string> values;
  for (auto piece : SplitText(prefixes, ',')) {
    std::string prefix(piece);
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::string token;
    while (true) {
      auto page = store.GetParametersByPath(prefix, token);
      if (!page.ok()) return page.status();
      for (const auto& p : page->parameters) {
        if (p.name.size() <= prefix.size()) continue;
        std::string option =
            p.name.starts_with(prefix) ? p.name.substr(prefix.size()) : p.name;
        values.emplace(std::move(option), p.value);
      }
      if (page->next_token.empty() || page->next_token == token) break;
      token = page->next_token;
    }
  }
  return values;
}

}  // namespace nb::config
