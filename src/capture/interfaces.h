// The capture devices libpcap lists, and the host's own network interfaces (names,
// addresses with prefix lengths, flags), which decide the endpoints to watch.
//
// Thread-safety: every function may be called from any thread; libpcap's device listing
// is serialised process-wide. Callers that capture inside a container's namespace hold
// a host::NetNamespaceScope while listing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/endpoint.h"

namespace nb::capture {

inline constexpr uint32_t kFlagUp = 1;
inline constexpr uint32_t kFlagLoopback = 4;

// "up|loopback" style text of the two flags we set.
std::string FlagsString(uint32_t flags);

// One capture device as libpcap lists it.
struct Interface {
  std::string Name;
  std::string Description;  // empty when libpcap gives none
  std::array<uint8_t, 6> HardwareAddr{};
  std::vector<net::IP> Addresses;
  uint32_t Flags = 0;  // kFlagUp, kFlagLoopback

  // Appends an address unless one with the same text is already listed.
  void AddAddr(const net::IP& ip);
};

// The devices libpcap can capture on that have at least one IPv4 or IPv6 address, in
// libpcap's order. Loopback devices get the hardware address 02:00:4c:4f:4f:50, others
// ff:ff:ff:ff:ff:ff.
base::Result<std::vector<Interface>> FindAllDevs();
// The listed device of that name; the error is "EOF" when the listing fails or has no
// such device.
base::Result<Interface> FindOneDev(const std::string& name);

// One interface of the host, from the kernel's interface list.
struct HostInterface {
  std::string Name;
  uint32_t Flags = 0;              // kFlagUp, kFlagLoopback
  std::vector<std::string> Addrs;  // "10.0.0.5/24", "fe80::1/64"
};

base::Result<std::vector<HostInterface>> HostInterfaces();

}  // namespace nb::capture
