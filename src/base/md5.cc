#include "base/md5.h"

#include <openssl/evp.h>

#include <memory>

#include "base/internal_error.h"

namespace nb::base {

namespace {

// Fetching an algorithm walks OpenSSL's provider tables; doing it once keeps
// that off the per-query path.
const EVP_MD* FetchedMd5() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Md5Sum Md5(ByteView data) {
  const EVP_MD* md = FetchedMd5();
  // One context per thread, reset by each Init: no allocation per digest.
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  Md5Sum out{};
  unsigned int len = 0;
  if (md == nullptr || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    throw InternalError("MD5 is not available from the crypto library");
  }
  return out;
}

}  // namespace nb::base
