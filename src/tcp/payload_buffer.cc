/*
 * Sizes up to kBlockSize use one-size blocks recycled through the thread's spares; larger sizes
 * get an array of their own, and Release gives each kind back its own way.
 */
#include "tcp/payload_buffer.h"

#include <utility>

#include "base/thread_spares.h"

namespace nb::tcp {
namespace {

void FreeBlock(uint8_t* p) { delete[] p; }

// The thread's spare blocks.
using Spares = base::ThreadSpares<uint8_t, PayloadBuffer::kKeptBlocks, FreeBlock>;

}  // namespace

PayloadBuffer::PayloadBuffer(size_t n) {
  if (n > kBlockSize) {
    p_ = new uint8_t[n];
    return;
  }
  block_ = true;
  p_ = Spares::Take();
  if (p_ == nullptr) p_ = new uint8_t[kBlockSize];
}

// o is left null, so its destructor frees nothing.
PayloadBuffer& PayloadBuffer::operator=(PayloadBuffer&& o) noexcept {
  if (this != &o) {
    if (p_ != nullptr) Release();
    p_ = std::exchange(o.p_, nullptr);
    block_ = o.block_;
  }
  return *this;
}

void PayloadBuffer::Release() {
  if (block_) {
    Spares::Give(p_);
  } else {
    delete[] p_;
  }
  p_ = nullptr;
}

}  // namespace nb::tcp
