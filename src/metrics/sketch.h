// Fixed-size sketches over 64-bit keys: remember, in constant memory and
// time, when a key was last seen or whether it was seen at all, accepting
// rare confusion between keys.
//
// Every sketch has seven rows whose lengths are the seven smallest primes at
// or above ceil(capacity * 10 / 7); key k sits in slot k mod length in each
// row. Not thread-safe: each sketch belongs to one task.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nb::metrics::sketch {

inline constexpr int kRows = 7;
// The prime table covers the odd numbers below this bound.
inline constexpr uint32_t kPrimeLimit = 1498112;

// The first `count` primes >= `from`, ascending; fewer when the table runs out.
std::vector<uint32_t> GetPrimesFrom(uint32_t from, int count);

// CRC-64/XZ (ECMA-182 reflected, init and final XOR all ones).
uint64_t Crc64(std::string_view bytes);

// What a membership update found: the key was surely new (a slot was empty),
// possibly new (every slot taken, none matched), or seen (a slot matched).
enum class SeenState : uint8_t { kNew = 0, kPossiblyNew = 1, kSeen = 2 };

// Row lengths for a capacity, or "NewSketch unsupported size".
base::Result<std::array<uint32_t, kRows>> RowLengths(uint64_t capacity);
// The largest capacity that RowLengths accepts (just above a million).
uint64_t MaxCapacity();

// Zero-filled memory straight from the kernel: pages cost nothing until a
// slot in them is written, and Clear hands the written ones back instead of
// writing zeros over every page. A tag sketch of a million slots spans some
// 40 MB, most of which a quiet host never touches.
class ZeroPages {
 public:
  explicit ZeroPages(size_t bytes);
  ~ZeroPages();
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;

  void* data() const { return data_; }
  size_t size() const { return size_; }
  // Every byte 0 again; pages never written stay untouched.
  void Clear();

 private:
  void* data_;
  size_t size_;  // whole pages
};

template <typename Slot>
class Rows {
 public:
  explicit Rows(const std::array<uint32_t, kRows>& lengths)
      : lengths_(lengths), pages_(TotalSlots(lengths) * sizeof(Slot)) {
    Slot* next = static_cast<Slot*>(pages_.data());
    for (int i = 0; i < kRows; ++i) {
      rows_[i] = next;
      next += lengths[i];
    }
  }
  Slot& At(int row, uint64_t key) { return rows_[row][key % lengths_[row]]; }
  const std::array<uint32_t, kRows>& lengths() const { return lengths_; }
  void Clear() { pages_.Clear(); }
  std::span<const Slot> Row(int i) const { return {rows_[i], lengths_[i]}; }

 private:
  static size_t TotalSlots(const std::array<uint32_t, kRows>& lengths) {
    size_t n = 0;
    for (uint32_t l : lengths) n += l;
    return n;
  }

  std::array<uint32_t, kRows> lengths_;
  ZeroPages pages_;
  std::array<Slot*, kRows> rows_{};
};

// Last time value per key. Values must only grow: a collision can then only
// make a slot newer, so the minimum over the rows is the best estimate.
class LastSeen32 {
 public:
  static base::Result<std::unique_ptr<LastSeen32>> NewSketch(uint64_t capacity);
  explicit LastSeen32(const std::array<uint32_t, kRows>& lengths) : rows_(lengths) {}

  // Writes value everywhere; true when all seven old slots were non-zero.
  bool Update(uint64_t key, uint32_t value);
  // 0 for a key never updated.
  uint32_t Lookup(uint64_t key);
  uint32_t LookupAndUpdate(uint64_t key, uint32_t value);

  // A key's seven slots, found once for a look-up that may be followed by an
  // update (each slot costs a division to find).
  class Slots {
   public:
    // What Lookup gives.
    uint32_t Least() const {
      uint32_t least = *slots_[0];
      for (int i = 1; i < kRows; ++i) least = std::min(least, *slots_[i]);
      return least;
    }
    // What Update writes.
    void Set(uint32_t value) const {
      for (uint32_t* s : slots_) *s = value;
    }

   private:
    friend class LastSeen32;
    std::array<uint32_t*, kRows> slots_;
  };
  Slots SlotsOf(uint64_t key) {
    Slots s;
    for (int i = 0; i < kRows; ++i) s.slots_[i] = &rows_.At(i, key);
    return s;
  }
  void Reset() { rows_.Clear(); }
  // "Modulus %d: %v\n" per row.
  std::string String() const;
  uint64_t Capacity() const;
  const std::array<uint32_t, kRows>& RowLengthsOf() const { return rows_.lengths(); }

 private:
  Rows<uint32_t> rows_;
};

// Last time value per key with the key's low 32 bits kept as a fingerprint,
// so that a look-up can tell a match from a collision.
class LastSeen32P {
 public:
  static base::Result<std::unique_ptr<LastSeen32P>> NewSketch(uint64_t capacity);
  explicit LastSeen32P(const std::array<uint32_t, kRows>& lengths);

  struct Found {
    uint32_t value;
    SeenState state;
  };
  Found LookupAndUpdate(uint64_t key, uint32_t value);
  void Reset();
  std::string String() const;
  uint64_t capacity() const { return capacity_; }

 private:
  Rows<uint64_t> rows_;
  uint64_t capacity_;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
  uint32_t first_value_ = 0;
  uint32_t last_value_ = 0;
};

// Membership by a 32-bit fingerprint of the key.
class Set {
 public:
  static base::Result<std::unique_ptr<Set>> NewSketch(uint64_t capacity);
  explicit Set(const std::array<uint32_t, kRows>& lengths);

  SeenState Update(uint64_t key);
  // The set update of the byte string's CRC-64.
  SeenState UpdateBytes(std::string_view bytes) { return Update(Crc64(bytes)); }
  void Reset();
  std::string String() const;
  uint64_t capacity() const { return capacity_; }

 private:
  Rows<uint32_t> rows_;
  uint64_t capacity_;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
};

}  // namespace nb::metrics::sketch
