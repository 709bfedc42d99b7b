#include "config/redact.h"

namespace nb::config {

std::string RedactURLPasswords(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    const size_t authority = scheme_end + 3;
    // The authority ends at the path, query, fragment or the next list item.
    size_t end = text.find_first_of("/?#, \t", authority);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view auth = text.substr(authority, end - authority);
    const size_t at = auth.rfind('@');
    const size_t colon = at == std::string_view::npos ? at : auth.substr(0, at).find(':');
    out.append(text, pos, authority - pos);
    if (colon == std::string_view::npos) {
      out.append(auth);
    } else {
      out.append(auth, 0, colon + 1).append(kRedactedPassword).append(auth, at);
    }
    pos = end;
  }
  out.append(text, pos);
  return out;
}

}  // namespace nb::config
