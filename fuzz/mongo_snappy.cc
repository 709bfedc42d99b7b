// Fuzzes our snappy block decoder against the reference library: both must
// agree on which inputs are valid and on what they decode to.
#include <snappy.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "mongo/snappy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ours = nb::mongo::SnappyDecode(nb::base::ByteView(data, size));
  std::string ref;
  const bool ref_ok = snappy::Uncompress(reinterpret_cast<const char*>(data), size, &ref);
  if (ours.ok() != ref_ok) __builtin_trap();
  if (ref_ok && std::string(ours->begin(), ours->end()) != ref) __builtin_trap();
  return 0;
}
