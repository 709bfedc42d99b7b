#include "base/base64.h"

#include <openssl/evp.h>

namespace nb::base {

void AppendBase64(std::string_view bytes, std::string& out) {
  const size_t start = out.size();
  // EVP_EncodeBlock writes 4 characters per 3 bytes plus a terminating NUL.
  out.resize(start + 4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(start + static_cast<size_t>(n));
}

}  // namespace nb::base
