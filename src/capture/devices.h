// Which capture devices to open and which server endpoints to watch on each: the
// binding option's endpoints (wildcards included) turned into the concrete addresses
// of a device, the live-open sequence of a device, the once-per-process interface
// inventory in the log, and the fingerprint of the current bindings.
//
// Everything that lists interfaces or opens a device does so inside the capture
// namespace (host::NetNamespaceScope).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "capture/pcap.h"
#include "net/endpoint.h"

namespace nb::capture {

// The capture device of tests: it has the addresses 127.0.0.1 and ::1.
inline constexpr std::string_view kTestDevice = "NBtestDEV";

struct TcpAddr {
  net::IP ip;
  uint16_t port = 0;
  std::string String() const { return net::EndpointString(ip, port); }
};

struct Netdevice {
  std::string Name;
  std::vector<TcpAddr> Binds;  // the endpoints watched on this device
  bool IsLoopback = false;
  base::Status Err;  // set when the device cannot be used

  // The port all binds share; -1 when there are none or they differ.
  int Port() const;
  // "name(Error IsLoopback 10.0.0.5:27017 | 127.0.0.1:27017)"
  std::string String() const;
};

// The devices to capture on, each with its endpoints; devices whose bindings cannot be
// worked out are left out. An empty capture device means every device (NetworkDevices).
std::vector<Netdevice> GetCaptureDevices(const std::string& capture_device,
                                         const std::string& bindings, bool support_ipv6,
                                         bool quiet);

// The devices to capture on when none is named: libpcap's "any".
std::vector<std::string> NetworkDevices();

// The comma-separated `bindings` as concrete endpoints on `device`: wildcard bindings
// expand to the device's addresses, IPv6 ones are used only with support_ipv6 (an IPv6
// wildcard otherwise falls back to the IPv4 one). Sorted by text, without duplicates.
Netdevice DenormalizeBindings(const std::string& bindings, bool support_ipv6, bool quiet,
                              const std::string& device);

// The same over a given list of device addresses ("10.0.0.5/24" or bare addresses).
Netdevice DenormalizeBindingsWithAddrs(const std::string& bindings, bool support_ipv6, bool quiet,
                                       const std::string& device,
                                       const std::vector<std::string>& addrs, bool loopback);

// Global unicast addresses of the host interfaces whose names match the RE2 expression
// (IPv6 ones only with support_ipv6), each once.
std::vector<net::IP> SniffableDeviceIPs(const std::string& interface_regex, bool support_ipv6);

// Creates, configures and activates a live capture on `device` (timeouts below 10 ms
// become 10 ms; a promiscuous-mode failure is only logged).
base::Result<std::unique_ptr<Pcap>> CustomPcapOpenLive(const std::string& device,
                                                       int64_t buffer_size, int64_t snaplen,
                                                       bool promiscuous, int timeout_ms);

// The fingerprint of the bindings as they resolve on every device now; the watchdog
// compares it over time.
std::string ComputeCurrentBindings(const std::vector<std::string>& devices,
                                   const std::string& bindings, bool support_ipv6);
// The given devices, or the sorted NetworkDevices when none are given.
std::vector<std::string> GetDeviceList(const std::vector<std::string>& devices);

}  // namespace nb::capture
