// A bounded set of 64-bit values that forgets the least recently pushed one first,
// built on U64List plus a map from value to slot. Used to remember a bounded set of
// recently seen identifiers. Not thread-safe; owners guard it themselves.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/u64_list.h"

namespace nb::base {

enum class LruResult : uint8_t { kAdded = 0, kExisted = 1, kEvicted = 2 };

class U64Lru {
 public:
  explicit U64Lru(U64List::IdxType capacity);

  // Adds the value as the newest (or refreshes it). Returns the value evicted to make
  // room (0 unless the result is kEvicted) and what happened.
  std::pair<uint64_t, LruResult> Push(uint64_t value);

  // Forgets the value; false when it was not stored.
  bool Evict(uint64_t value);

  bool Contains(uint64_t value) const { return known_.contains(value); }
  uint32_t Len() const { return list_.Len(); }
  uint32_t Cap() const { return list_.Cap(); }

  // The stored values in decimal, newest first, separated by single spaces.
  std::string String() const;

 private:
  U64List list_;
  std::unordered_map<uint64_t, U64List::IdxType> known_;
};

}  // namespace nb::base
