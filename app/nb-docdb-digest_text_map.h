// A hash map keyed by text and looked up by a view of it: finding an event's
// text among those already seen builds no std::string.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nb::digest_tool {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// The value of `key` in a map keyed by text that finds views (a TextMap, or a
// std::map with std::less<>), added value-initialised when the map lacks it.
template <typename Map>
typename Map::mapped_type& TextEntry(Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), typename Map::mapped_type{}).first;
  return it->second;
}

}  // namespace nb::digest_tool
