/*
 * Backs the sketches: a sieve builds a bit table of odd primes once, RowLengths takes seven
 * consecutive primes from it for a capacity, and Rows lays those rows end to end in one ZeroPages
 * mapping. LastSeen32 estimates a key's last value as the minimum of its seven slots, LastSeen32P
 * stores a 32-bit fingerprint beside each value to tell a match from a collision, and Set stores
 * fingerprints alone. LastSeen32P and Set keep every written slot non-zero, since 0 marks an empty
 * slot.
 */
#include "metrics/sketch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace nb::metrics::sketch {

namespace {

// One bit per odd number below kPrimeLimit, 128 numbers per word: bit i of
// word w stands for w * 128 + 2i + 1. Built once, on first use.
constexpr size_t kPrimeWords = kPrimeLimit / 128;

const std::vector<uint64_t>& OddPrimeBits() {
  static const std::vector<uint64_t> bits = [] {
    std::vector<bool> composite(kPrimeLimit, false);
    // The 64-bit product keeps the bound test from overflowing; marking starts at i*i, since
    // smaller multiples were marked by smaller primes, and steps by 2i to skip even multiples.
    for (uint32_t i = 3; static_cast<uint64_t>(i) * i < kPrimeLimit; i += 2) {
      if (composite[i]) continue;
      for (uint32_t j = i * i; j < kPrimeLimit; j += 2 * i) composite[j] = true;
    }
    std::vector<uint64_t> words(kPrimeWords, 0);
    for (uint32_t n = 3; n < kPrimeLimit; n += 2) {
      // Example: 131 goes to word 1, bit 1. The number 2 has no bit; GetPrimesFrom adds it itself.
      if (!composite[n]) words[n / 128] |= uint64_t{1} << ((n % 128) / 2);
    }
    return words;
  }();
  return bits;
}

// Only for odd n below kPrimeLimit: an even n would read the bit of n + 1.
bool IsTablePrime(uint32_t n) {
  const auto& bits = OddPrimeBits();
  return (bits[n / 128] >> ((n % 128) / 2)) & 1;
}

// The capacity a row length gives, ceil(length * 7 / 10): 173 gives (1211 + 9) / 10 = 122.
uint64_t CapacityOf(uint32_t first_row) { return (uint64_t{first_row} * 7 + 9) / 10; }

template <typename Slot>
std::string RowsString(const Rows<Slot>& rows) {
  std::string out;
  for (int i = 0; i < kRows; ++i) {
    out += fmt::format("Modulus {}: [{}]\n", rows.lengths()[i], fmt::join(rows.Row(i), " "));
  }
  return out;
}

}  // namespace

std::vector<uint32_t> GetPrimesFrom(uint32_t from, int count) {
  std::vector<uint32_t> out;
  if (count <= 0) return out;
  if (from <= 2) {
    out.push_back(2);
    from = 3;
  }
  // from | 1 moves an even start up to the next odd number: 14 starts at 15, which the table marks
  // composite, so the result is 17, 19, 23.
  for (uint32_t n = from | 1; n < kPrimeLimit && static_cast<int>(out.size()) < count; n += 2) {
    if (IsTablePrime(n)) out.push_back(n);
  }
  return out;
}

uint64_t Crc64(std::string_view bytes) {
  return lzma_crc64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
}

base::Result<std::array<uint32_t, kRows>> RowLengths(uint64_t capacity) {
  // The first row is at least 10/7 of the capacity: 120 scales to ceil(171.4) = 172, and the
  // primes start at 173.
  const double scaled = std::ceil(static_cast<double>(capacity) * 10.0 / 7.0);
  if (scaled >= kPrimeLimit)
    return base::Result<std::array<uint32_t, kRows>>::Error("NewSketch unsupported size");
  std::vector<uint32_t> primes = GetPrimesFrom(static_cast<uint32_t>(scaled), kRows);
  // Near the table's end fewer than seven primes may remain, which fails as well.
  if (primes.size() < kRows) {
    return base::Result<std::array<uint32_t, kRows>>::Error("NewSketch unsupported size");
  }
  std::array<uint32_t, kRows> lengths{};
  std::copy(primes.begin(), primes.end(), lengths.begin());
  return lengths;
}

ZeroPages::ZeroPages(size_t bytes) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages, and at least one page even for 0 bytes, so mmap never gets a zero
  // length.
  size_ = std::max<size_t>((bytes + page - 1) / page * page, page);
  data_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data_ == MAP_FAILED) throw std::bad_alloc();
  // Keys land in random slots: with huge pages one written slot would make
  // megabytes resident.
  (void)madvise(data_, size_, MADV_NOHUGEPAGE);
}

ZeroPages::~ZeroPages() { munmap(data_, size_); }

// Falls back to writing zeros over every page if the kernel refuses to drop them.
void ZeroPages::Clear() {
  // A private anonymous mapping reads as zeros again once its pages are dropped.
  if (madvise(data_, size_, MADV_DONTNEED) != 0) std::memset(data_, 0, size_);
}

uint64_t MaxCapacity() {
  static const uint64_t max = [] {
    // RowLengths(0) succeeds and RowLengths(kPrimeLimit) fails, so the search narrows one good and
    // one bad bound until they are adjacent; ok is then the largest accepted capacity, as
    // acceptance only falls while capacity grows.
    uint64_t ok = 0, bad = kPrimeLimit;  // capacities that do and do not fit
    while (bad - ok > 1) {
      const uint64_t mid = ok + (bad - ok) / 2;
      (RowLengths(mid).ok() ? ok : bad) = mid;
    }
    return ok;
  }();
  return max;
}

// --- LastSeen32 ---

base::Result<std::unique_ptr<LastSeen32>> LastSeen32::NewSketch(uint64_t capacity) {
  auto lengths = RowLengths(capacity);
  if (!lengths.ok()) return lengths.status();
  return std::make_unique<LastSeen32>(*lengths);
}

bool LastSeen32::Update(uint64_t key, uint32_t value) {
  // Only tells whether all seven slots held some value, not whether it was this key's.
  bool all_set = true;
  for (int i = 0; i < kRows; ++i) {
    uint32_t& s = rows_.At(i, key);
    if (s == 0) all_set = false;
    s = value;
  }
  return all_set;
}

uint32_t LastSeen32::Lookup(uint64_t key) {
  uint32_t least = std::numeric_limits<uint32_t>::max();
  for (int i = 0; i < kRows; ++i) {
    uint32_t s = rows_.At(i, key);
    // An empty slot means this key was never updated, so no further row needs reading.
    if (s == 0) return 0;
    least = std::min(least, s);
  }
  return least;
}

uint32_t LastSeen32::LookupAndUpdate(uint64_t key, uint32_t value) {
  uint32_t least = std::numeric_limits<uint32_t>::max();
  for (int i = 0; i < kRows; ++i) {
    uint32_t& s = rows_.At(i, key);
    // The minimum is taken before the overwrite; any empty slot makes it 0, as Lookup would
    // return.
    least = std::min(least, s);
    s = value;
  }
  return least;
}

std::string LastSeen32::String() const { return RowsString(rows_); }

uint64_t LastSeen32::Capacity() const { return CapacityOf(rows_.lengths()[0]); }

// --- LastSeen32P ---

base::Result<std::unique_ptr<LastSeen32P>> LastSeen32P::NewSketch(uint64_t capacity) {
  auto lengths = RowLengths(capacity);
  if (!lengths.ok()) return lengths.status();
  return std::make_unique<LastSeen32P>(*lengths);
}

LastSeen32P::LastSeen32P(const std::array<uint32_t, kRows>& lengths)
    : rows_(lengths), capacity_(CapacityOf(lengths[0])) {}

LastSeen32P::Found LastSeen32P::LookupAndUpdate(uint64_t key, uint32_t value) {
  uint32_t v;
  // The first value after creation or Reset is raised from 0 to 1, so a stored word is never 0;
  // later values are raised to the latest one, so 120 after 140 is stored as 140.
  if (first_value_ == 0) {
    v = value == 0 ? 1 : value;
    first_value_ = last_value_ = v;
  } else {
    v = std::max(value, last_value_);
    last_value_ = v;
  }
  const uint64_t fingerprint = key & 0xFFFFFFFFu;
  const uint64_t stored = (uint64_t{v} << 32) | fingerprint;
  SeenState state = SeenState::kPossiblyNew;
  uint32_t result = std::numeric_limits<uint32_t>::max();
  // The first row that decides sets the state: an empty slot means surely new with 0, a
  // fingerprint match means seen with that slot's value, and earlier rows held by other keys only
  // lower the candidate. Every row is overwritten either way.
  for (int i = 0; i < kRows; ++i) {
    uint64_t& s = rows_.At(i, key);
    if (state == SeenState::kPossiblyNew) {
      if (s == 0) {
        state = SeenState::kNew;
        result = 0;
      } else if ((s & 0xFFFFFFFFu) == fingerprint) {
        state = SeenState::kSeen;
        result = static_cast<uint32_t>(s >> 32);
      } else {
        result = std::min(result, static_cast<uint32_t>(s >> 32));
      }
    }
    s = stored;
  }
  // used_lower_ counts keys surely new and used_upper_ every key not seen, bounding how many
  // distinct keys were written.
  if (state == SeenState::kNew) ++used_lower_;
  if (state != SeenState::kSeen) ++used_upper_;
  return {result, state};
}

void LastSeen32P::Reset() {
  rows_.Clear();
  used_lower_ = used_upper_ = first_value_ = last_value_ = 0;
}

std::string LastSeen32P::String() const {
  return fmt::format("capacity {} used {}-{} values {}-{}", capacity_, used_lower_, used_upper_,
                     first_value_, last_value_);
}

// --- Set ---

base::Result<std::unique_ptr<Set>> Set::NewSketch(uint64_t capacity) {
  auto lengths = RowLengths(capacity);
  if (!lengths.ok()) return lengths.status();
  return std::make_unique<Set>(*lengths);
}

Set::Set(const std::array<uint32_t, kRows>& lengths)
    : rows_(lengths), capacity_(CapacityOf(lengths[0])) {}

SeenState Set::Update(uint64_t key) {
  uint32_t f = static_cast<uint32_t>(key);
  // A key whose low 32 bits are 0 takes its high bits, non-zero whenever the key is at least 2^32,
  // so 5 << 32 gets fingerprint 5; only key 0 takes the fixed value.
  if (f == 0) f = key >= (uint64_t{1} << 32) ? static_cast<uint32_t>(key >> 32) : 0x89a50209u;
  SeenState state = SeenState::kPossiblyNew;
  for (int i = 0; i < kRows; ++i) {
    uint32_t& s = rows_.At(i, key);
    if (state == SeenState::kPossiblyNew) {
      if (s == 0) {
        state = SeenState::kNew;
      } else if (s == f) {
        state = SeenState::kSeen;
      }
    }
    // Every row is written, so this fingerprint replaces whatever another key left in the slot.
    s = f;
  }
  if (state == SeenState::kNew) ++used_lower_;
  if (state != SeenState::kSeen) ++used_upper_;
  return state;
}

void Set::Reset() {
  rows_.Clear();
  used_lower_ = used_upper_ = 0;
}

std::string Set::String() const {
  return fmt::format("capacity {} used {}-{}", capacity_, used_lower_, used_upper_);
}

}  // namespace nb::metrics::sketch
