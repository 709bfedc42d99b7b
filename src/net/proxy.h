// Proxy dialers: a SOCKS5 client (RFC 1928, with RFC 1929 username/password
// authentication), the choice of a dialer from a proxy URL or from the
// process environment, and a per-host chooser that sends the NO_PROXY
// destinations directly. HTTP and HTTPS proxies are not dialers: the HTTP
// transport hands those to the HTTP client library.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/dial.h"
#include "net/endpoint.h"

namespace nb::net {

inline constexpr std::string_view kDefaultSocksPort = "1080";

// The parts of a proxy URL that matter here: scheme://[user[:password]@]host[/...]
struct ProxyUrl {
  std::string scheme;  // lower-cased
  std::string user;
  std::string password;
  bool has_user = false;
  std::string host;  // host with its port, as written
};
// Fails with "parse \"<text>\": ..." for a text that is not a URL.
base::Result<ProxyUrl> ParseProxyUrl(std::string_view text);

struct ProxyAuth {
  std::string user;
  std::string password;
};

// Tunnels each connection through a SOCKS5 proxy reached with `forward`.
class Socks5Dialer : public Dialer {
 public:
  Socks5Dialer(std::string proxy_addr, ProxyAuth auth, std::shared_ptr<Dialer> forward)
      : addr_(std::move(proxy_addr)), auth_(std::move(auth)), forward_(std::move(forward)) {}
  // Every failure is an error value starting with "proxy: " (the forward
  // dialer's own errors and address parse errors excepted); the proxy
  // connection is closed then.
  base::Result<UniqueFd> Dial(std::string_view network, std::string_view address) override;
  const std::string& addr() const { return addr_; }

 private:
  std::string addr_;
  ProxyAuth auth_;
  std::shared_ptr<Dialer> forward_;
};

// Sends the destinations listed in a NO_PROXY-style text to `bypass` and
// everything else to `def`.
class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}
  // Comma-separated entries: "10.0.0.0/8" networks, IP addresses, "*.zone"
  // suffixes and exact host names. Unparsable networks are ignored.
  void AddFromString(std::string_view text);
  base::Result<UniqueFd> Dial(std::string_view network, std::string_view address) override;
  // The dialer a host goes through (exposed for the transport's checks and tests).
  Dialer* DialerForHost(std::string_view host) const;

 private:
  struct Network {
    IP base;
    int bits;  // prefix length within the 16-byte form
  };
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<Network> networks_;
  std::vector<IP> ips_;
  std::vector<std::string> zones_;  // each with a leading "."
  std::vector<std::string> hosts_;
};

// A dialer for a socks5:// or socks:// URL over `forward`. Errors:
// "proxy: invalid URL", "proxy: invalid Host X", "proxy: invalid port in X",
// "proxy: unknown scheme: X". A host without port gets port 1080.
base::Result<std::shared_ptr<Dialer>> FromURL(std::string_view url,
                                              std::shared_ptr<Dialer> forward);

// The dialer named by SOCKS_SERVER, ALL_PROXY or all_proxy (the first that
// yields one; a value without "://" means socks://), wrapped with the
// NO_PROXY (or no_proxy) bypass list; otherwise the direct dialer itself.
std::shared_ptr<Dialer> FromEnvironment();

}  // namespace nb::net
