// Finding an event's text among those already seen builds no std::string
// (base/text_map.h).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_map.h"
#include "base/u64_map.h"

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

// A 64-bit hash of a short text, eight bytes a step: the texts of an event
// (a database, a user, a client address) are mostly under 32 bytes, where a
// general string hash costs several times more.
struct ShortTextHash {
  uint64_t operator()(std::string_view s) const {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    const char* p = s.data();
    const size_t size = s.size();
    uint64_t h = (size + 1) * kMul;
    uint64_t last = 0;  // the last 1 to 8 bytes, as one word
    if (size >= 8) {
      for (size_t i = 0; i + 8 < size; i += 8)
        h = std::rotl((h ^ Load<uint64_t>(p + i)) * kMul, 31);
      last = Load<uint64_t>(p + size - 8);  // may overlap the word before
    } else if (size >= 4) {
      last = uint64_t{Load<uint32_t>(p)} << 32 | Load<uint32_t>(p + size - 4);
    } else if (size > 0) {
      last = uint64_t{static_cast<unsigned char>(p[0])} << 16 |
             uint64_t{static_cast<unsigned char>(p[size / 2])} << 8 |
             static_cast<unsigned char>(p[size - 1]);
    }
    h = (h ^ last) * kMul;
    return h ^ (h >> 29);
  }

 private:
  template <typename T>
  static T Load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
};

// Texts numbered 0, 1, ... in the order they are first seen. A text is found
// by its hash in a flat table and then compared; texts of one hash are
// chained. Not thread-safe.
template <typename Hash = ShortTextHash>
class TextNumbers {
 public:
  // The number of `s`, a new one when it was not seen before.
  uint32_t Number(std::string_view s) {
    uint32_t& head = first_.TryEmplace(Hash()(s));  // number + 1 of the first; 0: none
    uint32_t* link = &head;
    for (uint32_t n = head; n != 0; n = texts_[n - 1].next) {
      if (texts_[n - 1].text == s) return n - 1;
      link = &texts_[n - 1].next;
    }
    // `link` may point into `first_` or `texts_`: written before either grows.
    const auto number = static_cast<uint32_t>(texts_.size());
    *link = number + 1;
    texts_.push_back({std::string(s), 0});
    return number;
  }
  const std::string& Text(uint32_t number) const { return texts_[number].text; }
  size_t size() const { return texts_.size(); }

 private:
  struct Kept {
    std::string text;
    uint32_t next;  // number + 1 of the next text of the same hash; 0: none
  };
  base::U64Map<uint32_t> first_;
  std::vector<Kept> texts_;
};

}  // namespace nb::digest_tool
