#include "tcp/payload_buffer.h"

#include <utility>

namespace nb::tcp {
namespace {

// The thread's spare blocks. Plain data, so that a block released while the
// thread's objects are being destroyed never finds it gone; `Spares` frees what
// it holds when the thread ends and marks it closed, after which released
// blocks are freed at once.
struct SpareList {
  uint8_t* blocks[PayloadBuffer::kKeptBlocks];
  size_t count;
  bool closed;
};
thread_local SpareList t_spare{};

struct Spares {
  Spares() = default;
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;
  ~Spares() {
    while (t_spare.count > 0) delete[] t_spare.blocks[--t_spare.count];
    t_spare.closed = true;
  }
};

uint8_t* NewBlock() { return new uint8_t[PayloadBuffer::kBlockSize]; }

}  // namespace

PayloadBuffer::PayloadBuffer(size_t n) {
  if (n > kBlockSize) {
    p_ = new uint8_t[n];
    return;
  }
  block_ = true;
  p_ = t_spare.count > 0 ? t_spare.blocks[--t_spare.count] : NewBlock();
}

PayloadBuffer& PayloadBuffer::operator=(PayloadBuffer&& o) noexcept {
  if (this != &o) {
    if (p_ != nullptr) Release();
    p_ = std::exchange(o.p_, nullptr);
    block_ = o.block_;
  }
  return *this;
}

void PayloadBuffer::Release() {
  if (block_ && !t_spare.closed && t_spare.count < kKeptBlocks) {
    // Built on the first block a thread keeps, to free the spares at its end.
    thread_local Spares spares;
    t_spare.blocks[t_spare.count++] = p_;
  } else {
    delete[] p_;
  }
  p_ = nullptr;
}

}  // namespace nb::tcp
