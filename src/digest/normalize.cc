#include "digest/normalize.h"

#include "digest/process_settings.h"

namespace nb::digest {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool endsWithCollapsiblePrefix(std::string_view written) {
  for (const std::string& p : Settings().collapsible_prefixes) {
    if (written.ends_with(p)) return true;
  }
  return false;
}

}  // namespace

bool IsSeparator(char c) { return c == '$' || c == '-' || c == '.' || c == ':' || c == '_'; }

size_t skipHex(std::string_view b) {
  size_t i = 0;
  while (i < b.size() && isHex(b[i])) ++i;
  if (i < b.size() && isLetter(b[i])) return 0;
  return i;
}

void AppendDigestString(std::string_view s, std::string& out) {
  const size_t base = out.size();
  auto written = [&] { return std::string_view(out).substr(base); };
  // after_sep: the previous byte written was a separator, so a hexadecimal run
  // starting here is an identifier and collapses to "?".
  bool after_sep = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const bool last = i + 1 == s.size();
    if (after_sep && !IsSeparator(c)) {
      const size_t k = skipHex(s.substr(i));
      if (k > 0) {
        out.push_back('?');
        i += k;
        after_sep = i < s.size() && IsSeparator(s[i]);
        continue;
      }
    }
    if (c >= 'a' && c <= 'z') {
      out.push_back(c);
      after_sep = false;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      after_sep = false;
    } else if (IsSeparator(c)) {
      out.push_back(c);
      if (!last && endsWithCollapsiblePrefix(written())) {
        out.push_back('?');
        return;
      }
      // A leading "_" (as in "_id") starts a word rather than ending one.
      if (!(c == '_' && out.size() == base + 1)) after_sep = true;
    } else {
      if (!written().ends_with('?')) out.push_back('?');
      return;
    }
    ++i;
  }
}

std::string DigestString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendDigestString(s, out);
  return out;
}

}  // namespace nb::digest
