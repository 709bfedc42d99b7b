// ConnTable: the tracked connections by key, in one flat array (open addressing with
// linear probing). A lookup touches one or two adjacent entries instead of a bucket
// and a separately allocated node, which matters because every captured segment
// looks its connection up. The array doubles when it is half full and starts small,
// so its memory follows the number of connections (24 bytes an entry, 48 to 96 bytes
// per connection).
// A removal shifts the following entries back: there are no tombstones, and a table
// that churns through connections never slows down.
//
// Not thread-safe: the sniffer uses it under its registry lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nb::tcp {

class TcpConnection;

class ConnTable {
 public:
  using ConnPtr = std::shared_ptr<TcpConnection>;

  // The connection of `key`, or null.
  ConnPtr* Find(uint64_t key);
  // Adds or replaces the connection of `key` (conn must not be null).
  void Put(uint64_t key, ConnPtr conn);
  // Removes the connection of `key` and returns it (null when there was none).
  ConnPtr Take(uint64_t key);
  size_t size() const { return size_; }
  // Every connection, in no particular order.
  std::vector<ConnPtr> All() const;
  // Forgets every connection and returns the array's memory.
  void Clear();

 private:
  struct Entry {
    uint64_t key = 0;
    ConnPtr conn;  // null: a free entry
  };
  static constexpr size_t kInitialEntries = 64;

  size_t Home(uint64_t key) const;
  size_t Next(size_t i) const { return (i + 1) & (entries_.size() - 1); }
  // The entry holding `key`, or the free entry where the probe for it ends.
  size_t Probe(uint64_t key) const;
  void Grow();

  std::vector<Entry> entries_;  // a power of two in size, or empty
  size_t size_ = 0;
  int shift_ = 64;  // 64 - log2(entries_.size())
};

}  // namespace nb::tcp
