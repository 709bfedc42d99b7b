#include "tcp/conn_table.h"

#include <bit>
#include <utility>

namespace nb::tcp {

size_t ConnTable::Home(uint64_t key) const {
  // Fibonacci hashing: keys differ mostly in their low bits (the client port).
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
}

size_t ConnTable::Probe(uint64_t key) const {
  size_t i = Home(key);
  while (entries_[i].conn && entries_[i].key != key) i = Next(i);
  return i;
}

ConnTable::ConnPtr* ConnTable::Find(uint64_t key) {
  if (size_ == 0) return nullptr;
  Entry& e = entries_[Probe(key)];
  return e.conn ? &e.conn : nullptr;
}

void ConnTable::Put(uint64_t key, ConnPtr conn) {
  if ((size_ + 1) * 2 > entries_.size()) Grow();
  Entry& e = entries_[Probe(key)];
  if (!e.conn) {
    e.key = key;
    ++size_;
  }
  e.conn = std::move(conn);
}

ConnTable::ConnPtr ConnTable::Take(uint64_t key) {
  if (size_ == 0) return nullptr;
  size_t i = Probe(key);
  if (!entries_[i].conn) return nullptr;
  ConnPtr out = std::move(entries_[i].conn);
  --size_;
  // Shift back every following entry of the run that may sit in the hole: one
  // whose home is not cyclically within (hole, its position].
  for (size_t j = Next(i); entries_[j].conn; j = Next(j)) {
    const size_t h = Home(entries_[j].key);
    const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (stays) continue;
    entries_[i] = std::move(entries_[j]);
    i = j;
  }
  return out;
}

std::vector<ConnTable::ConnPtr> ConnTable::All() const {
  std::vector<ConnPtr> out;
  out.reserve(size_);
  for (const Entry& e : entries_) {
    if (e.conn) out.push_back(e.conn);
  }
  return out;
}

void ConnTable::Clear() {
  std::vector<Entry>().swap(entries_);
  size_ = 0;
  shift_ = 64;
}

void ConnTable::Grow() {
  const size_t n = entries_.empty() ? kInitialEntries : entries_.size() * 2;
  std::vector<Entry> old = std::exchange(entries_, std::vector<Entry>(n));
  shift_ = 64 - std::countr_zero(n);
  for (Entry& e : old) {
    if (e.conn) entries_[Probe(e.key)] = std::move(e);
  }
}

}  // namespace nb::tcp
