// TextTable: values by text, looked up by a view of it, for the short texts
// that every query event carries (its database, user, client, verb) and that
// are looked up once per event. Entries sit in one array in the order they
// were added, numbered from 0; a text is found by a 64-bit hash of it in a
// flat table (base/u64_map.h) and then compared, and texts of one hash are
// chained. A node-based map with the general string hash costs several
// times more per lookup.
//
// Adding a text may move every entry (the array grows): hold no reference
// to one across an Add. Not thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/u64_map.h"

namespace nb::base {

// A 64-bit hash of a short text, eight bytes a step: the texts of a query
// event (a database, a user, a client address) are mostly under 32 bytes,
// where the general string hash costs several times more.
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

template <typename V, typename Hash = ShortTextHash>
class TextTable {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  struct Entry {
    std::string text;
    V value{};
    uint32_t next = 0;  // number + 1 of the next text of the same hash; 0: none
  };

  // The number of `s`, or kNone.
  size_t Find(std::string_view s) {
    const uint32_t* head = first_.Find(Hash()(s));
    for (uint32_t n = head == nullptr ? 0 : *head; n != 0; n = entries_[n - 1].next) {
      if (entries_[n - 1].text == s) return n - 1;
    }
    return kNone;
  }
  // The number of `s` and whether it was added now (with a default value).
  std::pair<size_t, bool> Add(std::string_view s) {
    uint32_t& head = first_.TryEmplace(Hash()(s));  // number + 1 of the first; 0: none
    uint32_t* link = &head;
    for (uint32_t n = head; n != 0; n = entries_[n - 1].next) {
      if (entries_[n - 1].text == s) return {n - 1, false};
      link = &entries_[n - 1].next;
    }
    // `link` may point into `entries_`: written before it grows.
    const size_t number = entries_.size();
    *link = static_cast<uint32_t>(number + 1);
    entries_.push_back(Entry{std::string(s)});
    return {number, true};
  }
  Entry& at(size_t number) { return entries_[number]; }
  const Entry& at(size_t number) const { return entries_[number]; }
  size_t size() const { return entries_.size(); }
  // Forgets every text and gives the storage back.
  void clear() {
    first_.Clear();
    std::vector<Entry>().swap(entries_);
  }

 private:
  U64Map<uint32_t> first_;  // by hash: number + 1 of the first text with it
  std::vector<Entry> entries_;
};

}  // namespace nb::base
