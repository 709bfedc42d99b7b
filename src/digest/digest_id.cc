#include "digest/digest_id.h"

#include <openssl/evp.h>

#include <memory>

#include "base/bytes.h"
#include "log/log.h"

namespace nb::digest {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const EVP_MD* md5() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

}  // namespace

uint64_t DigestID(std::string_view text) {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md5() == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), sum, &len) != 1 || len < 8) {
    log::Panicf("MD5 is not available");
  }
  return base::LoadBE64(sum);
}

}  // namespace nb::digest
