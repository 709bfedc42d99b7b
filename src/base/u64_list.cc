/*
 * Implements U64List. Slots are handed out from freelist_, whose entries from index length_ onward
 * are the free slots, with the most recently freed one first. Linked nodes form a circle whose
 * front is first_idx_ and whose back is the front's prev. A slot whose next is kNoSlot is free,
 * which is how InList tells used slots from free ones.
 */
#include "base/u64_list.h"

#include "base/internal_error.h"

namespace nb::base {

namespace {
// Runs inside node_'s initialiser, which comes first in member order, so capacity 0 throws before
// either vector is sized.
U64List::IdxType CheckedCapacity(U64List::IdxType capacity) {
  if (capacity == 0) throw InternalError("invalid list capacity");
  return capacity;
}
}  // namespace

U64List::U64List(IdxType capacity)
    : node_(CheckedCapacity(capacity)), freelist_(capacity), capacity_(capacity) {
  Init();
}

void U64List::Init() {
  for (IdxType i = 0; i < capacity_; ++i) {
    freelist_[i] = i;
    node_[i].next = kNoSlot;
  }
  first_idx_ = kNoSlot;
  length_ = 0;
}

U64List::IdxType U64List::PushBack(ElemType value) {
  if (IsFull()) throw InternalError("PushBack into a full list");
  // Remove writes a freed slot at freelist_[length_], so a removed slot is always the next one
  // taken.
  IdxType slot = freelist_[length_];
  TNode& n = node_[slot];
  n.val = value;
  // A lone element links to itself, so the circle holds from the first push on.
  if (length_ == 0) {
    n.prev = slot;
    n.next = slot;
    first_idx_ = slot;
  } else {
    IdxType back = node_[first_idx_].prev;
    n.prev = back;
    n.next = first_idx_;
    node_[back].next = slot;
    node_[first_idx_].prev = slot;
  }
  ++length_;
  return slot;
}

U64List::Forced U64List::ForceBack(ElemType value) {
  // When the list is not full, nothing is evicted, and that is reported as kNoSlot and 0.
  if (!IsFull()) return {PushBack(value), kNoSlot, 0};
  IdxType old_front = first_idx_;
  // Removing the front parks its slot at freelist_[length_], so the PushBack below reuses that
  // very slot.
  ElemType old_value = Remove(old_front);
  return {PushBack(value), old_front, old_value};
}

void U64List::MoveToBack(IdxType slot) {
  if (!InList(slot)) throw InternalError("MoveToBack of an item not present");
  IdxType back = node_[first_idx_].prev;
  if (slot == back) return;
  if (slot == first_idx_) {
    // The list is a circle: advancing the front makes the old front the back.
    first_idx_ = node_[slot].next;
    return;
  }
  TNode& n = node_[slot];
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
  n.prev = back;
  n.next = first_idx_;
  node_[back].next = slot;
  node_[first_idx_].prev = slot;
}

U64List::ElemType U64List::Remove(IdxType slot) {
  if (length_ == 0 || !InList(slot)) throw InternalError("Remove and item not present");
  --length_;
  freelist_[length_] = slot;
  TNode& n = node_[slot];
  // The last element is leaving; its links point only to itself, so no neighbour needs relinking.
  if (length_ == 0) {
    first_idx_ = kNoSlot;
  } else {
    node_[n.prev].next = n.next;
    node_[n.next].prev = n.prev;
    if (slot == first_idx_) first_idx_ = n.next;
  }
  // Clearing next marks the slot free, so a second Remove or a Get of it throws.
  n.next = kNoSlot;
  n.prev = kNoSlot;
  return n.val;
}

U64List::ElemType U64List::Get(IdxType slot) const {
  if (!InList(slot)) throw InternalError("Get with invalid idx");
  return node_[slot].val;
}

}  // namespace nb::base
