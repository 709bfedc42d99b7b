// Usage output of the configuration framework: the text form and the JSON
// usage document.
#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/go_quote.h"
#include "config/config.h"
#include "config/redact.h"

namespace nb::config {
namespace {

// Width of "  -name=\"default\"" before the help text, and of "  -" plus the padded name in the
// current-value table.
constexpr size_t kDefaultColumn = 30;

}  // namespace

std::string Config::UsageText(bool show_hidden) const {
  std::string out = fmt::format("{} is {}\n\n", name, synopsis);
  for (const auto& [n, f] : flags_.All()) {
    if (!show_hidden && IsHidden(n)) continue;
    // Example: "  -max-conn=\"4000\"" is 18 characters and is padded to 30. A head of exactly 30
    // stays on its line. A longer head gets a line end plus 30 blanks, so every help text starts
    // at column 31.
    std::string head = fmt::format("  -{}={}", n, base::Quote(f.default_text));
    if (head.size() <= kDefaultColumn) {
      head.resize(kDefaultColumn, ' ');
    } else {
      head += '\n' + std::string(kDefaultColumn, ' ');
    }
    out += head + ' ' + f.usage + '\n';
  }
  out += "\n  Flag                         Current value\n";
  out += "--------------------------------------------\n";
  for (const auto& [n, f] : flags_.All()) {
    if (!show_hidden && IsHidden(n)) continue;
    // Sensitive options never show their value. All other values pass through RedactURLPasswords
    // before quoting.
    std::string current =
        sensitive_.contains(n) ? "<sensitive>" : RedactURLPasswords(f.value->String());
    // The name is padded to 27, which with "  -" makes 30, so the values line up with the help
    // column above.
    out += fmt::format("  -{:<27} {}\n", n, base::Quote(current));
  }
  return out;
}

std::string Config::UsageJson(bool show_hidden, bool indent) const {
  nlohmann::ordered_json doc;
  doc["name"] = name;
  doc["version"] = version;
  // An empty synopsis leaves the key out, while buildVersion is always written.
  if (!synopsis.empty()) doc["synopsis"] = synopsis;
  doc["buildVersion"] = build_version;
  auto options = nlohmann::ordered_json::array();
  for (const auto& [n, f] : flags_.All()) {
    if (!show_hidden && IsHidden(n)) continue;
    nlohmann::ordered_json o;
    o["name"] = n;
    o["description"] = f.usage;
    o["default"] = f.default_text;
    // Scope is written only when hidden options are shown, so the public document never hints at
    // hidden ones.
    if (show_hidden) o["scope"] = IsHidden(n) ? "hidden" : "public";
    options.push_back(std::move(o));
  }
  doc["options"] = std::move(options);
  // Invalid UTF-8 in a help or default text is replaced rather than thrown.
  return doc.dump(indent ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void Config::Usage(bool show_hidden) const {
  std::string text = UsageText(show_hidden);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void Config::UsageJSON(bool show_hidden, bool indent) const {
  std::string text = UsageJson(show_hidden, indent);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Always compact and always including hidden options.
std::string Config::MarshalJSON() const { return UsageJson(true, false); }

}  // namespace nb::config
