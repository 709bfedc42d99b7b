// Storage for the payloads of saved segments. Almost every saved payload is at
// most a frame's worth, and the allocator's path for blocks of that size (too
// large for its per-thread cache) costs more than copying the payload: such
// payloads go into blocks of one size that each thread keeps a few of for
// reuse. Larger payloads get storage of their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nb::tcp {

class PayloadBuffer {
 public:
  // Payloads up to this size take a reusable block.
  static constexpr size_t kBlockSize = 2048;
  // Blocks a thread keeps for reuse at most; the rest are freed.
  static constexpr size_t kKeptBlocks = 128;

  PayloadBuffer() = default;
  // Room for n bytes (n > 0), not zero-filled.
  explicit PayloadBuffer(size_t n);
  PayloadBuffer(PayloadBuffer&& o) noexcept : p_(o.p_), block_(o.block_) { o.p_ = nullptr; }
  PayloadBuffer& operator=(PayloadBuffer&& o) noexcept;
  PayloadBuffer(const PayloadBuffer&) = delete;
  PayloadBuffer& operator=(const PayloadBuffer&) = delete;
  ~PayloadBuffer() {
    if (p_ != nullptr) Release();
  }

  uint8_t* data() const { return p_; }

 private:
  // Gives back p_ (not null) and empties the buffer.
  void Release();

  uint8_t* p_ = nullptr;
  bool block_ = false;  // a reusable block rather than storage of its own
};

}  // namespace nb::tcp
