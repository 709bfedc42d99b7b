/*
 * Implements U64Lru by keeping each value's list slot in known_. A known value has its slot moved
 * to the newest end. A new value goes in through ForceBack, and any evicted value is erased from
 * the map before the new one is recorded.
 */
#include "base/u64_lru.h"

#include <fmt/format.h>

namespace nb::base {

U64Lru::U64Lru(U64List::IdxType capacity) : list_(capacity) { known_.reserve(capacity); }

std::pair<uint64_t, LruResult> U64Lru::Push(uint64_t value) {
  if (auto it = known_.find(value); it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, LruResult::kExisted};
  }
  U64List::Forced f = list_.ForceBack(value);
  std::pair<uint64_t, LruResult> result{0, LruResult::kAdded};
  if (f.evicted_slot != U64List::kNoSlot) {
    known_.erase(f.evicted_value);
    result = {f.evicted_value, LruResult::kEvicted};
  }
  known_[value] = f.slot;
  return result;
}

bool U64Lru::Evict(uint64_t value) {
  auto it = known_.find(value);
  if (it == known_.end()) return false;
  list_.Remove(it->second);
  known_.erase(it);
  return true;
}

std::string U64Lru::String() const {
  std::string out;
  if (list_.IsEmpty()) return out;
  // Walks from the back, the newest element, along prev links, so the output runs newest first.
  U64List::IdxType slot = list_.Back();
  for (uint32_t i = 0; i < list_.Len(); ++i) {
    if (i > 0) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}", list_.Get(slot));
    slot = list_.Prev(slot);
  }
  return out;
}

}  // namespace nb::base
