#include "digest/digest_length.h"

namespace nb::digest {
namespace {
size_t max_length = kDefaultMaxDigestLength;  // written at start-up only
}  // namespace

void SetMaxDigestLength(int64_t length) {
  max_length = length < 1 || length > static_cast<int64_t>(kLargestMaxDigestLength)
                   ? kLargestMaxDigestLength
                   : static_cast<size_t>(length);
}

size_t MaxDigestLength() { return max_length; }

bool CutDigest(std::string& text) {
  if (text.size() <= max_length) return false;
  text.resize(max_length);
  return true;
}

}  // namespace nb::digest
