// A doubly linked list of 64-bit values kept in two fixed arrays and addressed by
// slot index. All memory is taken at construction; every operation touches a fixed
// number of slots. The connection table keeps its keys here, oldest first, and stores
// each connection's slot so that touching or dropping a connection is constant time.
//
// Not thread-safe: the owner serialises access (the connection table uses it under
// its registry lock). Misuse (capacity 0, removing a slot that is not in the list,
// pushing into a full list) is a programming error and throws base::InternalError.
#pragma once

#include <cstdint>
#include <vector>

namespace nb::base {

class U64List {
 public:
  using ElemType = uint64_t;
  using IdxType = uint32_t;
  static constexpr IdxType kNoSlot = 0xFFFFFFFF;

  explicit U64List(IdxType capacity);

  // Empties the list: every slot free, in index order.
  void Init();

  // Links the value as the newest element and returns its slot. The list must not be
  // full (check IsFull or use ForceBack).
  IdxType PushBack(ElemType value);

  struct Forced {
    IdxType slot;
    IdxType evicted_slot;   // kNoSlot when nothing was evicted
    ElemType evicted_value; // 0 when nothing was evicted
  };
  // PushBack that first drops the oldest element when the list is full.
  Forced ForceBack(ElemType value);

  // Makes the element the newest.
  void MoveToBack(IdxType slot);

  // Unlinks the slot and returns its value; the slot is the next one reused.
  ElemType Remove(IdxType slot);

  // The value in a slot that is in the list.
  ElemType Get(IdxType slot) const;

  // The oldest element's slot, kNoSlot when empty.
  IdxType Front() const { return first_idx_; }
  // The newest element's slot, kNoSlot when empty.
  IdxType Back() const { return length_ == 0 ? kNoSlot : node_[first_idx_].prev; }
  // The slot after `slot` towards the newest end (wraps from the back to the front).
  IdxType Next(IdxType slot) const { return node_[slot].next; }
  IdxType Prev(IdxType slot) const { return node_[slot].prev; }

  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }
  IdxType SpaceLeft() const { return capacity_ - length_; }
  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }

 private:
  struct TNode {
    ElemType val = 0;
    IdxType prev = kNoSlot;
    IdxType next = kNoSlot;  // kNoSlot: the slot is not in the list
  };

  bool InList(IdxType slot) const { return slot < capacity_ && node_[slot].next != kNoSlot; }

  std::vector<TNode> node_;
  std::vector<IdxType> freelist_;
  IdxType first_idx_ = kNoSlot;
  IdxType length_ = 0;
  IdxType capacity_;
};

}  // namespace nb::base
