/*
 * Wraps two interface listings. One is libpcap's capture devices, kept only when they have an
 * address. The other is the kernel's getifaddrs list, grouped by name, with each address written
 * with its prefix length. A mutex serialises every libpcap listing in the process, and FindOneDev
 * searches that listing.
 */
#include "capture/interfaces.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace nb::capture {

namespace {

std::mutex find_all_devs_mu;  // libpcap's device listing is not safe to run concurrently

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  for (size_t i = 0; i < n; ++i) bits += std::popcount(b[i]);
  return bits;
}

}  // namespace

std::string FlagsString(uint32_t flags) {
  std::string out;
  // Only the up and loopback bits are named, so 5 gives "up|loopback" and a value with neither
  // gives "0".
  if (flags & kFlagUp) out = "up";
  if (flags & kFlagLoopback) out += out.empty() ? "loopback" : "|loopback";
  return out.empty() ? "0" : out;
}

void Interface::AddAddr(const net::IP& ip) {
  if (std::find(Addresses.begin(), Addresses.end(), ip) == Addresses.end()) {
    Addresses.push_back(ip);
  }
}

base::Result<std::vector<Interface>> FindAllDevs() {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  std::lock_guard lock(find_all_devs_mu);
  pcap_if_t* devs = nullptr;
  // A failed call and an empty list both return libpcap's error buffer, which may be empty.
  if (pcap_findalldevs(&devs, errbuf) != 0 || devs == nullptr) {
    return base::Status::Error(errbuf);
  }
  std::vector<Interface> out;
  for (pcap_if_t* d = devs; d != nullptr; d = d->next) {
    // An unnamed entry ends the walk, so any entries after it are not read.
    if (d->name == nullptr || d->name[0] == '\0') break;
    Interface iface;
    iface.Name = d->name;
    if (d->description != nullptr) iface.Description = d->description;
    // Each listed device is marked up whatever libpcap reports; only loopback is taken from
    // libpcap's flags.
    iface.Flags = kFlagUp;
    if (d->flags & PCAP_IF_LOOPBACK) {
      iface.Flags |= kFlagLoopback;
      iface.HardwareAddr = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
    } else {
      iface.HardwareAddr = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    }
    for (pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      if (auto ip = net::IP::FromSockaddr(a->addr)) iface.AddAddr(*ip);
    }
    // Devices with no IP address are left out.
    if (!iface.Addresses.empty()) out.push_back(std::move(iface));
  }
  // The list is freed only after every name and address has been copied into out.
  pcap_freealldevs(devs);
  return out;
}

base::Result<Interface> FindOneDev(const std::string& name) {
  auto all = FindAllDevs();
  if (all.ok()) {
    for (Interface& i : *all) {
      if (i.Name == name) return std::move(i);
    }
  }
  // Any listing failure also ends as "EOF", so the caller cannot tell it from a missing device.
  return base::Status::Error("EOF");
}

base::Result<std::vector<HostInterface>> HostInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::Status::Error(fmt::format("route ip+net: {}", std::strerror(errno)));
  }
  std::vector<HostInterface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs gives one entry per address, so entries are merged by name, and flags come from
    // the first entry of each name.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const HostInterface& h) { return h.Name == a->ifa_name; });
    if (it == out.end()) {
      HostInterface h;
      h.Name = a->ifa_name;
      if (a->ifa_flags & IFF_UP) h.Flags |= kFlagUp;
      if (a->ifa_flags & IFF_LOOPBACK) h.Flags |= kFlagLoopback;
      out.push_back(std::move(h));
      it = out.end() - 1;
    }
    // An entry without an IP address still creates its interface but adds no address.
    if (auto ip = net::IP::FromSockaddr(a->ifa_addr)) {
      it->Addrs.push_back(fmt::format("{}/{}", ip->String(), PrefixLength(a->ifa_netmask)));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace nb::capture
