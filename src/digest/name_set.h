// A set of element names for one walk over a document: which names were seen
// already, each with an index of the caller's. Names are views into bytes that outlive the walk
// (the document); open addressing over a reused vector, emptied by a generation number, so a walk
// costs no allocation once the set has warmed up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace nb::digest {

// A hash of a short name, cheap enough to compute for every element of a
// document (FNV-1a, with its high bits folded into the low ones that pick a
// slot).
inline uint64_t NameHash(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return h ^ (h >> 32);
}

class NameSet {
 public:
  // Empties the set.
  void Reset() {
    ++gen_;
    used_ = 0;
  }
  // Adds `name` with `index` when the set does not hold it; returns the index
  // the set holds with it.
  size_t Add(std::string_view name, size_t index) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    for (size_t i = NameHash(name) & mask();; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.gen != gen_) {
        s = Slot{name, index, gen_};
        ++used_;
        return index;
      }
      if (s.name == name) return s.index;
    }
  }

 private:
  struct Slot {
    std::string_view name;
    size_t index = 0;
    uint64_t gen = 0;
  };
  [[nodiscard]] size_t mask() const { return slots_.size() - 1; }
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(std::max<size_t>(16, old.size() * 2), Slot{});
    for (const Slot& s : old) {
      if (s.gen != gen_) continue;
      size_t i = NameHash(s.name) & mask();
      while (slots_[i].gen == gen_) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
  uint64_t gen_ = 1;
};

}  // namespace nb::digest
