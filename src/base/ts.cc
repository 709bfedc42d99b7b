/*
 * Reads the wall clock in whole seconds and picks a repeatable second inside a window by hashing a
 * 32-bit stamp.
 */
#include "base/ts.h"

#include "base/bytes.h"
#include "base/md5.h"

namespace nb::base {

Ts Now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<Ts>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

Ts RandomlyWithinNext(Ts t, uint32_t n, std::optional<uint32_t> offset) {
  if (n == 0) return t;
  uint8_t be[4];
  // The sum is taken in 32 bits, so t + offset wraps before it is hashed.
  StoreBE32(be, t + offset.value_or(0));
  Md5Sum sum = Md5(ByteView(be, sizeof be));
  return t + LoadBE32(sum.data()) % n;
}

}  // namespace nb::base
