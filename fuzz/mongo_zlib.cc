// Fuzzes the inflate reader: the first two bytes give the output limit, the
// rest is the compressed input. The output never exceeds the limit.
#include <cstddef>
#include <cstdint>

#include "mongo/inflate_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = size_t{data[0]} << 8 | data[1];
  auto out = nb::mongo::InflateAll(nb::base::ByteView(data + 2, size - 2), limit);
  if (out.ok() && out->size() > limit) __builtin_trap();
  return 0;
}
