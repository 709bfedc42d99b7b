#include "digest/digest_id.h"

#include "base/bytes.h"
#include "base/md5.h"

namespace nb::digest {

uint64_t DigestID(std::string_view text) {
  return base::LoadBE64(base::Md5(base::AsBytes(text)).data());
}

}  // namespace nb::digest
