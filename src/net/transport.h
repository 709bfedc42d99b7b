// The process-wide HTTPS transport: the HTTP client library with the agent's
// time-outs, its proxy choice (none, an HTTP(S) proxy, a SOCKS5 dialer, or
// whatever the environment names) and its TLS trust (the operating system's
// roots, the roots built into the program, or no verification at all).
//
// A Transport is immutable once made and safe to use from any thread; its
// connection cache is shared between requests under its own locks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/dial.h"

namespace nb::net {

inline constexpr std::chrono::milliseconds kTlsHandshakeTimeout{15000};
inline constexpr std::chrono::milliseconds kResponseHeaderTimeout{30000};
inline constexpr std::chrono::milliseconds kIdleConnTimeout{180000};
inline constexpr std::chrono::milliseconds kDefaultClientTimeout{60000};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when non-empty or when the method is not GET/HEAD
  std::chrono::milliseconds timeout = kDefaultClientTimeout;  // whole request
};

struct HttpResponse {
  long code = 0;
  std::string status;  // "404 Not Found": the code and the server's reason text
  HttpHeaders headers;
  std::string body;
  // The value of Content-Length, or -1 when the server sent none.
  int64_t content_length = -1;
  // The first value of a header (case-insensitive name), or empty.
  std::string Header(std::string_view name) const;
};

// A failed request's error text: `Post "https://host/path": why`.
std::string RequestErrorText(const HttpRequest& req, std::string_view why);

struct TransportOptions {
  std::string proxy_uri;  // empty, "auto", or an http/https/socks5/socks URL
  // Trust only the roots built into the program. Otherwise the system's
  // roots, with SSL_CERT_FILE and SSL_CERT_DIR (as read when the transport is
  // made) in place of the default bundle and directory when set.
  bool embedded_roots = false;
  bool skip_verify = false;  // accept any certificate and any host name
  std::chrono::milliseconds response_header_timeout = kResponseHeaderTimeout;
};

class Transport {
 public:
  // Fails with the URL parse error, the SOCKS URL's error or "unknown scheme X".
  static base::Result<std::shared_ptr<Transport>> Make(const TransportOptions& opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request and reads the whole reply. Redirects are not
  // followed: a 3xx reply comes back as it is. Transport failures (dial,
  // proxy, TLS, time-out) are error values.
  base::Result<HttpResponse> Do(const HttpRequest& req) const;

  // The HTTP(S) proxy a request to `url` goes through; empty for none (also
  // when connections are opened by a SOCKS dialer instead). With the
  // environment's choice, NO_PROXY is applied on top of this by the request.
  std::string HttpProxyFor(const std::string& url) const;

 private:
  struct Impl;
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Installs the process-wide transport (and a direct dialer with the dial
// time-out for the proxy code). Called once at start-up before any request;
// its error means a bad proxy setting.
base::Status NetSetup(const std::string& proxy_uri, bool use_embedded_roots, bool skip_verify);
// The transport NetSetup installed; a transport without proxy or special
// trust until then.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace nb::net
