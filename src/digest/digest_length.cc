/*
 * Truncates a digest text to the max_digest_length read from the process settings on every call; a
 * text of exactly that length is kept whole.
 */
#include "digest/digest_length.h"

#include "digest/process_settings.h"

namespace nb::digest {

bool CutDigest(std::string& text) {
  const size_t max_length = Settings().max_digest_length;
  if (text.size() <= max_length) return false;
  text.resize(max_length);
  return true;
}

}  // namespace nb::digest
