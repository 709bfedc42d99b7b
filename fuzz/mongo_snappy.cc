// Fuzzes our snappy block decoder against the reference library: both must
// agree on which inputs are valid and on what they decode to.
#include <snappy.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "mongo/snappy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ours = nb::mongo::SnappyDecode(nb::base::ByteView(data, size));
  // The reference allocates whatever length the preamble claims before it
  // looks at the rest; a claim no input of this size can fill is left to us
  // alone, and we must refuse it.
  size_t claimed = 0;
  const char* in = reinterpret_cast<const char*>(data);
  if (snappy::GetUncompressedLength(in, size, &claimed) && claimed > 64 * size + 64) {
    if (ours.ok()) __builtin_trap();
    return 0;
  }
  std::string ref;
  const bool ref_ok = snappy::Uncompress(in, size, &ref);
  // The reference reads a 4-byte literal length of 0xffffffff as 0 (its
  // 32-bit length wraps); the format describes 2^32 bytes there, which no
  // input holds, so we refuse it. Only that case may differ.
  static constexpr uint8_t kWrapping[] = {0xfc, 0xff, 0xff, 0xff, 0xff};
  const bool wraps =
      std::search(data, data + size, std::begin(kWrapping), std::end(kWrapping)) != data + size;
  if (ours.ok() != ref_ok && !(ref_ok && wraps)) __builtin_trap();
  if (ours.ok() != ref_ok) return 0;
  if (ref_ok && std::string(ours->begin(), ours->end()) != ref) __builtin_trap();
  return 0;
}
