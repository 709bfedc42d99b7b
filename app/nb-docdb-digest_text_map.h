// Finding an event's text among those already seen builds no std::string
// (base/text_map.h).
#pragma once

#include <string>
#include <string_view>

#include "base/text_map.h"

namespace nb::digest_tool {

using base::TextMap;

// The value of `key` in a map keyed by text that finds views (a TextMap, or a
// std::map with std::less<>), added value-initialised when the map lacks it.
template <typename Map>
typename Map::mapped_type& TextEntry(Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), typename Map::mapped_type{}).first;
  return it->second;
}

}  // namespace nb::digest_tool
