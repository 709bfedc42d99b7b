#include "base/md5.h"

// The one-shot MD5 of the library's low-level interface: no provider lookup,
// context set-up or dispatch per call, which the EVP interface spends on
// every short text. OpenSSL 3 marks that interface deprecated (in favour of
// EVP) without removing it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace nb::base {

Md5Sum Md5(ByteView data) {
  Md5Sum out{};
  MD5(data.data(), data.size(), out.data());
  return out;
}

}  // namespace nb::base
