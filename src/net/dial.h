// TCP dialing: "host:port" texts, a dialer interface that the proxy code and
// the HTTP transport share, and the direct dialer with a connect time-out and
// TCP keep-alive.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "net/unique_fd.h"

namespace nb::net {

inline constexpr std::chrono::milliseconds kDialTimeout{30000};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port" into host and port.
// Errors read "address X: missing port in address", "address X: too many
// colons in address" and the like.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Puts brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Opens a connected stream socket to an address. Dialers are immutable after
// construction and safe to use from many threads at once.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // network is "tcp", "tcp4" or "tcp6".
  virtual base::Result<UniqueFd> Dial(std::string_view network, std::string_view address) = 0;
};

// Resolves the host with the system resolver and connects to each address in
// turn until one answers, giving up at the time-out. Keep-alive probes start
// after three quarters of the time-out. Failures are logged at DEBUG.
base::Result<UniqueFd> Dial(std::string_view network, std::string_view address,
                            std::chrono::milliseconds timeout);

class DirectDialer : public Dialer {
 public:
  explicit DirectDialer(std::chrono::milliseconds timeout = kDialTimeout) : timeout_(timeout) {}
  base::Result<UniqueFd> Dial(std::string_view network, std::string_view address) override {
    return net::Dial(network, address, timeout_);
  }

 private:
  std::chrono::milliseconds timeout_;
};

// The process-wide dialer used where no proxy applies. NetSetup installs its
// own before any request; until then a DirectDialer with the default time-out.
std::shared_ptr<Dialer> GetDirectDialer();
void SetDirectDialer(std::shared_ptr<Dialer> d);

}  // namespace nb::net
