// Splitting option texts at a separator, keeping empty pieces ("a,,b" gives
// "a", "", "b"; "" gives one empty piece). The pieces view `s`.
#pragma once

#include <string_view>
#include <vector>

namespace nb::config {

inline std::vector<std::string_view> SplitText(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace nb::config
