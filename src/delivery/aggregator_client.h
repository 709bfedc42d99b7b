// Sockets to the local aggregator agent: UDP (one datagram per write), a Unix
// stream socket (connected on first write, re-dialled after a failure), and a
// dummy that collects everything in a process-wide buffer for tests.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "net/unique_fd.h"

namespace nb::delivery {

struct WriteResult {
  size_t written = 0;
  base::Status error;
};

// Thread-safety: the Unix client may be used from several threads; the UDP
// and dummy clients need no locking of their own.
class AggregatorClient {
 public:
  virtual ~AggregatorClient() = default;
  virtual std::string Addr() const = 0;
  virtual base::Status Close() = 0;
  virtual bool IsPacketOriented() const = 0;
  virtual void Reset() = 0;
  virtual WriteResult Write(base::ByteView data) = 0;
};

// The address that selects the dummy client, whatever the network.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// network: "udp", "udp4", "udp6", "unix", or "auto" (unix for an address that
// starts with "/", udp otherwise). Any other network is a programming error.
// UDP clients fail when the local socket cannot be opened or the address not
// resolved; Unix clients connect only on their first write.
base::Result<std::unique_ptr<AggregatorClient>> NewAggregatorClient(std::string_view network,
                                                                    std::string_view address);

// What the dummy client has collected since it was last made.
std::string DummyAggregatorBuffer();

class UdpClient : public AggregatorClient {
 public:
  static base::Result<std::unique_ptr<AggregatorClient>> Make(std::string_view network,
                                                              std::string_view address);
  std::string Addr() const override { return addr_; }
  base::Status Close() override;
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(base::ByteView data) override;

 private:
  UdpClient(net::UniqueFd fd, const sockaddr_storage& dest, socklen_t dest_len, std::string addr)
      : fd_(std::move(fd)), dest_(dest), dest_len_(dest_len), addr_(std::move(addr)) {}
  net::UniqueFd fd_;  // not connected: every datagram is addressed
  sockaddr_storage dest_;
  socklen_t dest_len_;
  std::string addr_;
};

class UnixClient : public AggregatorClient {
 public:
  explicit UnixClient(std::string path) : path_(std::move(path)) {}
  std::string Addr() const override;
  base::Status Close() override;
  bool IsPacketOriented() const override { return false; }
  void Reset() override;
  WriteResult Write(base::ByteView data) override;

 private:
  mutable std::mutex mu_;
  std::string path_;   // empty once closed
  net::UniqueFd conn_;
};

class DummyClient : public AggregatorClient {
 public:
  DummyClient();  // empties the shared buffer
  std::string Addr() const override { return "dummy"; }
  base::Status Close() override { return base::Status::Ok(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(base::ByteView data) override;
};

}  // namespace nb::delivery
