#include "net/transport.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <optional>
#include <mutex>

#include "log/log.h"
#include "net/embedded_roots.h"
#include "net/proxy.h"

namespace nb::net {

namespace {

// curl_global_init is not thread-safe; it runs once, before the first handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::string EnvEither(const char* upper, const char* lower) {
  std::string v = Env(upper);
  return v.empty() ? Env(lower) : v;
}

// Per-request state the libcurl callbacks see.
struct Exchange {
  Dialer* dialer = nullptr;  // set when connections are opened by our dialer
  std::string dial_address;  // host:port of the request's URL
  base::Status dial_error;
  HttpResponse* resp = nullptr;
  // The wait for the reply's status line, once the request is fully sent.
  CURL* handle = nullptr;
  curl_off_t body_size = 0;
  std::chrono::milliseconds header_timeout_after{0};
  std::optional<std::chrono::steady_clock::time_point> sent_at;
  bool header_timeout = false;
};

// Gives up when the server has taken the whole request but sends no status
// line within the response header time-out.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(p);
  if (!ex->resp->status.empty()) return 0;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(ex->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer == 0 || ulnow < ex->body_size) return 0;
  auto now = std::chrono::steady_clock::now();
  if (!ex->sent_at) ex->sent_at = now;
  if (now - *ex->sent_at < ex->header_timeout_after) return 0;
  ex->header_timeout = true;
  return 1;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  static_cast<Exchange*>(p)->resp->body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* resp = static_cast<Exchange*>(p)->resp;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue, or a proxy's CONNECT reply)
    // starts the reply's headers afresh.
    resp->headers.clear();
    size_t sp = line.find(' ');
    resp->status = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

curl_socket_t OnOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* /*addr*/) {
  auto* ex = static_cast<Exchange*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN || ex->dialer == nullptr) return CURL_SOCKET_BAD;
  auto fd = ex->dialer->Dial("tcp", ex->dial_address);
  if (!fd.ok()) {
    ex->dial_error = fd.status();
    return CURL_SOCKET_BAD;
  }
  return fd->Release();
}

int OnSockOpt(void* /*p*/, curl_socket_t /*fd*/, curlsocktype /*purpose*/) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

struct CurlUrlParts {
  std::string scheme, host, port;
};
bool SplitUrl(const std::string& url, CurlUrlParts& out) {
  CURLU* u = curl_url();
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  auto get = [&](CURLUPart part, std::string& dst, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, flags) != CURLUE_OK) return false;
    dst = v;
    curl_free(v);
    return true;
  };
  ok = ok && get(CURLUPART_SCHEME, out.scheme, 0) && get(CURLUPART_HOST, out.host, 0) &&
       get(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  if (ok && out.host.size() > 1 && out.host.front() == '[') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return ok;
}

enum class ProxyMode { kNone, kHttp, kDialer, kEnvironmentHttp };

std::mutex g_default_mu;
std::shared_ptr<Transport> g_default;  // guarded by g_default_mu

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

struct Transport::Impl {
  ProxyMode mode = ProxyMode::kNone;
  std::string http_proxy;
  std::shared_ptr<Dialer> dialer;
  bool embedded_roots = false;
  bool skip_verify = false;
  // SSL_CERT_FILE and SSL_CERT_DIR, in place of the default bundle and
  // directory; empty for the defaults.
  std::string ca_file;
  std::string ca_dir;
  std::chrono::milliseconds response_header_timeout{0};

  // One connection cache for every request, guarded per data kind.
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->locks[d].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* p) { static_cast<Impl*>(p)->locks[d].unlock(); }

  Impl() {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Impl() { curl_share_cleanup(share); }
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

base::Result<std::shared_ptr<Transport>> Transport::Make(const TransportOptions& opts) {
  auto impl = std::make_unique<Impl>();
  impl->skip_verify = opts.skip_verify;
  impl->response_header_timeout = opts.response_header_timeout;
  if (opts.proxy_uri == "auto") {
    auto d = FromEnvironment();
    if (d == GetDirectDialer()) {
      impl->mode = ProxyMode::kEnvironmentHttp;
    } else {
      impl->mode = ProxyMode::kDialer;
      impl->dialer = std::move(d);
    }
  } else if (!opts.proxy_uri.empty()) {
    auto u = ParseProxyUrl(opts.proxy_uri);
    if (!u.ok()) return u.status();
    if (u->scheme == "socks5" || u->scheme == "socks") {
      auto d = FromURL(opts.proxy_uri, GetDirectDialer());
      if (!d.ok()) return d.status();
      impl->mode = ProxyMode::kDialer;
      impl->dialer = std::move(*d);
    } else if (u->scheme == "http" || u->scheme == "https") {
      impl->mode = ProxyMode::kHttp;
      impl->http_proxy = opts.proxy_uri;
    } else {
      return base::Status::Error("unknown scheme " + u->scheme);
    }
  }
  if (opts.embedded_roots) {
    EmbeddedRootsPem();  // parsed once; a broken build stops here
    impl->embedded_roots = true;
  } else {
    // The standard way to point a program at the system's roots or a private
    // CA; each names a replacement for the default file or directory only.
    impl->ca_file = Env("SSL_CERT_FILE");
    impl->ca_dir = Env("SSL_CERT_DIR");
  }
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

std::string Transport::HttpProxyFor(const std::string& url) const {
  CurlUrlParts parts;
  if (!SplitUrl(url, parts)) return "";
  switch (impl_->mode) {
    case ProxyMode::kHttp:
      // Cloud metadata services live on the link-local range and must be
      // asked directly, never through the proxy.
      return parts.host.starts_with("169.254.") ? "" : impl_->http_proxy;
    case ProxyMode::kEnvironmentHttp:
      return parts.scheme == "https" ? EnvEither("HTTPS_PROXY", "https_proxy")
                                     : EnvEither("HTTP_PROXY", "http_proxy");
    default:
      return "";
  }
}

base::Result<HttpResponse> Transport::Do(const HttpRequest& req) const {
  CurlUrlParts parts;
  if (!SplitUrl(req.url, parts)) {
    return base::Status::Error(fmt::format("parse \"{}\": invalid URL", req.url));
  }
  HttpResponse resp;
  Exchange ex;
  ex.resp = &resp;
  CURL* h = curl_easy_init();
  if (h == nullptr) return base::Status::Error("curl_easy_init failed");
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/1.1 keeps the server's reason text in the status line.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // The connect phase covers both the TCP dial and the TLS handshake.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((kDialTimeout + kTlsHandshakeTimeout).count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(kIdleConnTimeout.count() / 1000));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  long keepalive_s = static_cast<long>(kDialTimeout.count() * 3 / 4 / 1000);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, keepalive_s);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, keepalive_s);
  // Go-style "gzip" transparency is left to the caller: bodies arrive as sent.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  ex.handle = h;
  ex.body_size = static_cast<curl_off_t>(req.body.size());
  ex.header_timeout_after = impl_->response_header_timeout;
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  if (impl_->skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  } else if (impl_->embedded_roots) {
    std::string_view pem = EmbeddedRootsPem();
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else {
    if (!impl_->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->ca_file.c_str());
    if (!impl_->ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, impl_->ca_dir.c_str());
  }

  // Every branch sets the proxy explicitly so that libcurl never applies its
  // own reading of the environment.
  switch (impl_->mode) {
    case ProxyMode::kNone:
    case ProxyMode::kHttp:
      curl_easy_setopt(h, CURLOPT_PROXY, HttpProxyFor(req.url).c_str());
      break;
    case ProxyMode::kEnvironmentHttp: {
      curl_easy_setopt(h, CURLOPT_PROXY, HttpProxyFor(req.url).c_str());
      std::string no_proxy = EnvEither("NO_PROXY", "no_proxy");
      curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
      break;
    }
    case ProxyMode::kDialer:
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      ex.dialer = impl_->dialer.get();
      ex.dial_address = JoinHostPort(parts.host, parts.port);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
      curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &OnSockOpt);
      // The dialer resolves (or lets the SOCKS proxy resolve) the name, so
      // libcurl must not need the host in local DNS: give it a placeholder
      // address it will never connect to itself.
      if (!IP::Parse(parts.host)) {
        std::string entry = fmt::format("{}:{}:127.0.0.1", parts.host, parts.port);
        resolve = curl_slist_append(resolve, entry.c_str());
        curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
      }
      break;
  }

  for (const auto& [k, v] : req.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
  }
  // libcurl adds "Expect: 100-continue" to large bodies; the API does not want it.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  curl_off_t cl = -1;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.code);
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  resp.content_length = cl;
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  if (rc != CURLE_OK) {
    std::string why = ex.header_timeout      ? std::string("net/http: timeout awaiting response headers")
                      : !ex.dial_error.ok() ? ex.dial_error.message()
                      : errbuf[0] != '\0' ? std::string(errbuf)
                                          : std::string(curl_easy_strerror(rc));
    return base::Status::Error(RequestErrorText(req, why));
  }
  if (resp.status.empty()) resp.status = std::to_string(resp.code);
  return resp;
}

std::string RequestErrorText(const HttpRequest& req, std::string_view why) {
  std::string op = req.method;
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return fmt::format("{} \"{}\": {}", op, req.url, why);
}

base::Status NetSetup(const std::string& proxy_uri, bool use_embedded_roots, bool skip_verify) {
  SetDirectDialer(std::make_shared<DirectDialer>(kDialTimeout));
  auto t = Transport::Make(TransportOptions{proxy_uri, use_embedded_roots, skip_verify});
  if (!t.ok()) return t.status();
  std::lock_guard lock(g_default_mu);
  g_default = std::move(*t);
  return base::Status::Ok();
}

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard lock(g_default_mu);
  if (!g_default) g_default = std::move(*Transport::Make(TransportOptions{}));
  return g_default;
}

}  // namespace nb::net
