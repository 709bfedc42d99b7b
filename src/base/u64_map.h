// U64Map: values by 64-bit key in one flat array (open addressing with linear
// probing). A lookup touches one or two adjacent entries, where a node-based map
// reads a bucket, the node before the wanted one and the node itself, each a
// likely cache miss when the table is large and the keys arrive in no order (the
// connection of every captured segment, the digest family of every operation).
// The array doubles when it is half full and starts small, so its memory follows
// the number of keys. A removal shifts the following entries back: there are no
// tombstones, and a table that churns through keys never slows down.
//
// Keep values small (a pointer): they move when the array grows or an entry is
// removed. Not thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace nb::base {

template <typename V>
class U64Map {
 public:
  // The value of `key`, or null.
  V* Find(uint64_t key) {
    if (size_ == 0) return nullptr;
    Entry& e = entries_[Probe(key)];
    return e.used ? &e.value : nullptr;
  }

  // The value of `key`, default-constructed when the key is new.
  V& TryEmplace(uint64_t key) {
    if ((size_ + 1) * 2 > entries_.size()) Grow();
    Entry& e = entries_[Probe(key)];
    if (!e.used) {
      e.key = key;
      e.used = true;
      ++size_;
    }
    return e.value;
  }

  // Removes `key` and returns its value (a default value when it was absent).
  V Take(uint64_t key) {
    if (size_ == 0) return V{};
    size_t i = Probe(key);
    if (!entries_[i].used) return V{};
    V out = std::move(entries_[i].value);
    --size_;
    // Shift back every following entry of the run that may sit in the hole:
    // one whose home is not cyclically within (hole, its position].
    for (size_t j = Next(i); entries_[j].used; j = Next(j)) {
      const size_t h = Home(entries_[j].key);
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      entries_[i] = std::move(entries_[j]);
      i = j;
    }
    entries_[i] = Entry{};
    return out;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Calls f(key, value&) for every entry, in no particular order. `f` must not
  // add or remove keys.
  template <typename F>
  void ForEach(F&& f) {
    for (Entry& e : entries_) {
      if (e.used) f(e.key, e.value);
    }
  }

  // Removes every entry for which pred(key, value&) holds.
  template <typename P>
  void EraseIf(P&& pred) {
    std::vector<uint64_t> gone;
    ForEach([&](uint64_t k, V& v) {
      if (pred(k, v)) gone.push_back(k);
    });
    for (uint64_t k : gone) Take(k);
  }

  // Forgets every entry and gives the array back.
  void Clear() {
    std::vector<Entry>().swap(entries_);
    size_ = 0;
    shift_ = 64;
  }

 private:
  struct Entry {
    uint64_t key = 0;
    bool used = false;
    V value{};
  };
  static constexpr size_t kInitialEntries = 64;

  // Fibonacci hashing: keys often differ only in a few low bits (a client port).
  size_t Home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  size_t Next(size_t i) const { return (i + 1) & (entries_.size() - 1); }
  // The entry holding `key`, or the free entry where the probe for it ends.
  size_t Probe(uint64_t key) const {
    size_t i = Home(key);
    while (entries_[i].used && entries_[i].key != key) i = Next(i);
    return i;
  }
  void Grow() {
    const size_t n = entries_.empty() ? kInitialEntries : entries_.size() * 2;
    std::vector<Entry> old = std::exchange(entries_, std::vector<Entry>(n));
    shift_ = 64 - std::countr_zero(n);
    for (Entry& e : old) {
      if (e.used) entries_[Probe(e.key)] = std::move(e);
    }
  }

  std::vector<Entry> entries_;  // a power of two in size, or empty
  size_t size_ = 0;
  int shift_ = 64;  // 64 - log2(entries_.size())
};

}  // namespace nb::base
