/*
 * Hashes a text to its identifier (the first 8 bytes of its MD5, read big-endian), unless the
 * calling thread last remembered an identifier for exactly that text.
 */
#include "digest/digest_id.h"

#include <string>

#include "base/bytes.h"
#include "base/md5.h"

namespace nb::digest {
namespace {

struct Remembered {
  std::string text;
  uint64_t id = 0;
  bool set = false;
};

Remembered& remembered() {
  thread_local Remembered r;
  return r;
}

}  // namespace

uint64_t DigestID(std::string_view text) {
  const Remembered& r = remembered();
  // The set flag stops a never-remembered entry from matching an empty text and returning its
  // default id of 0.
  if (r.set && text == r.text) return r.id;
  return base::LoadBE64(base::Md5(base::AsBytes(text)).data());
}

void RememberDigestID(std::string_view text, uint64_t id) {
  Remembered& r = remembered();
  r.text.assign(text);
  r.id = id;
  r.set = true;
}

}  // namespace nb::digest
