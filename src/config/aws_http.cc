/*
 * Performs one blocking HTTP exchange per call on a fresh libcurl easy handle and collects the
 * whole body in memory. Headers are built into a curl list owned by a unique_ptr. When a signing
 * region is set, libcurl signs the request with SigV4, using the access key pair as user name and
 * password.
 */
#include "config/aws_http.h"

#include <curl/curl.h>

#include <memory>

namespace nb::config {
namespace {

// Returning the full byte count tells libcurl every byte was consumed; any other value would abort
// the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

base::Result<AwsHttpResponse> AwsHttpCall(const AwsHttpRequest& req) {
  // The static runs curl_global_init once, on the first call; a failure is remembered, and every
  // later call fails too.
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialized) return base::Result<AwsHttpResponse>::Error("curl initialisation failed");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::Result<AwsHttpResponse>::Error("curl initialisation failed");
  CURL* c = curl.get();
  AwsHttpResponse resp;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) return base::Result<AwsHttpResponse>::Error("out of memory");
    (void)headers.release();
    headers.reset(next);
  }
  // Declared at function scope so the string given to CURLOPT_AWS_SIGV4 lives until the transfer
  // ends.
  std::string sigv4;
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // Any method but GET sends the body, even an empty one, as with the token PUT.
  if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  // URLs and any redirects are limited to HTTP and HTTPS.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!req.sign_region.empty()) {
    sigv4 = "aws:amz:" + req.sign_region + ":" + req.sign_service;
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, req.access_key_id.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.secret_access_key.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return base::Result<AwsHttpResponse>::Error(std::string(req.method) + " " + req.url + ": " +
                                                curl_easy_strerror(rc));
  }
  // The status is read only after a transfer that succeeded, so a 4xx or 5xx still comes back as a
  // response.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace nb::config
