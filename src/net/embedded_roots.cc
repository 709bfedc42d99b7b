/*
 * Serves a PEM bundle linked into the binary as a string view over its bytes. On the first call it
 * counts the certificates with OpenSSL and panics if none parse.
 */
#include "net/embedded_roots.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <mutex>

#include "log/log.h"

namespace nb::net {

// Generated from the system CA bundle by the build (see embed_pem.cmake).
extern const unsigned char kEmbeddedRootsData[];
extern const size_t kEmbeddedRootsSize;

namespace {

int CountCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  // PEM_read_bio_X509 returns null at the end of the text or at the first block it cannot read,
  // which ends the count; the caller only tests for zero.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  return n;
}

}  // namespace

std::string_view EmbeddedRootsPem() {
  static std::once_flag checked;
  std::string_view pem(reinterpret_cast<const char*>(kEmbeddedRootsData), kEmbeddedRootsSize);
  // call_once runs the check once per process, even if several threads make the first call
  // together; later calls return the view unchecked.
  std::call_once(checked, [&] {
    if (CountCertificates(pem) == 0) log::Panicf("invalid PEM");
  });
  return pem;
}

}  // namespace nb::net
