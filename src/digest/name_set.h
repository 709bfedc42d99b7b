// A set of element names for one walk over a document: which names were seen
// already, each with an index of the caller's. Names are views into bytes that outlive the walk
// (the document); open addressing over a reused vector, emptied by a generation number, so a walk
// costs no allocation once the set has warmed up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// Whether two names are equal, without a call to memcmp for the short names
// documents hold: a name of 4 to 16 bytes is compared as two words that may
// overlap, each read within the name.
inline bool SameName(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto word = [](const char* p, auto w) {
    std::memcpy(&w, p, sizeof(w));
    return w;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    return word(x, uint64_t{}) == word(y, uint64_t{}) &&
           word(x + n - 8, uint64_t{}) == word(y + n - 8, uint64_t{});
  }
  if (n >= 4) {
    return word(x, uint32_t{}) == word(y, uint32_t{}) &&
           word(x + n - 4, uint32_t{}) == word(y + n - 4, uint32_t{});
  }
  // 0 to 3 bytes: the first, the middle and the last cover them all
  return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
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
      if (SameName(s.name, name)) return s.index;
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
