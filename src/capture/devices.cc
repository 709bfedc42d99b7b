/*
 * Turns the binding option into the concrete endpoints to watch on each capture device, and opens
 * devices for live capture. GetCaptureDevices and ComputeCurrentBindings both call
 * DenormalizeBindings. It reads the device's addresses from the host interface list, or uses fixed
 * ones for the test device, then passes them to DenormalizeBindingsWithAddrs. That function
 * resolves each binding and expands wildcards over those addresses. Listing and opening run inside
 * a host::NetNamespaceScope, and QuietableLog lets the periodic fingerprint run without repeating
 * the resolution log.
 */
#include "capture/devices.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "base/go_list.h"
#include "capture/interfaces.h"
#include "host/netns.h"
#include "host/text.h"
#include "log/log.h"

namespace nb::capture {

namespace {

// Logs unless quiet: the quiet form serves the watchdog's periodic fingerprint.
class QuietableLog {
 public:
  explicit QuietableLog(bool quiet) : quiet_(quiet) {}
  void Info(const std::string& line) const {
    if (!quiet_) log::Printf("{}", line);
  }
  void Warn(const std::string& line) const {
    if (!quiet_) log::Warnf("{}", line);
  }
  void Debug(const std::string& line) const {
    if (!quiet_) log::Debugf("{}", line);
  }

 private:
  bool quiet_;
};

// "host:port" as a TCP address; host names go through the system resolver, which
// prefers an IPv4 address when it has one.
base::Result<TcpAddr> ResolveTcpAddr(const std::string& text) {
  auto split = net::SplitHostAndPort(text);
  if (!split) return base::Status::Error(fmt::format("address {}: invalid address", text));
  if (auto ip = net::GetIP(split->first)) return TcpAddr{*ip, split->second};
  auto ips = net::LookupIP(split->first);
  if (!ips.ok()) return ips.status();
  if (ips->empty()) return base::Status::Error(fmt::format("lookup {}: no address", split->first));
  auto v4 = std::find_if(ips->begin(), ips->end(), [](const net::IP& ip) { return ip.IsV4(); });
  return TcpAddr{v4 != ips->end() ? *v4 : ips->front(), split->second};
}

// One inventory line: "<prefix> <Iface: name Flags: up|loopback Addrs: [a b]>...", or a
// warning when the list failed or is empty.
template <typename List, typename Entry>
void LogInventory(const char* prefix, const base::Result<List>& list, Entry entry) {
  // A failed or empty list is logged as a warning instead of an inventory line.
  if (!list.ok()) {
    log::Warnf("{} cannot list network interfaces: {}", prefix, list.error());
    return;
  }
  if (list->empty()) {
    log::Warnf("{} no network interfaces detected", prefix);
    return;
  }
  std::string line = prefix;
  for (const auto& item : *list) {
    // entry maps one list element to (name, flags, address texts), so the same formatting serves
    // both the libpcap list and the host list.
    auto [name, flags, addrs] = entry(item);
    line += fmt::format(" <Iface: {} Flags: {} Addrs: {}>", name, FlagsString(flags),
                        base::FormatList(addrs));
  }
  log::Printf("{}", line);
}

void LogInterfacesInfo() {
  // call_once makes the inventory appear only on the first call in the process, even with
  // concurrent callers.
  static std::once_flag once;
  std::call_once(once, [] {
    // The listing runs in the capture namespace, so the inventory shows the interfaces the capture
    // sees.
    host::NetNamespaceScope scope;
    LogInventory("IFlist/pcap:", FindAllDevs(), [](const Interface& d) {
      std::vector<std::string> addrs;
      for (const net::IP& ip : d.Addresses) addrs.push_back(ip.String());
      return std::make_tuple(d.Name, d.Flags, addrs);
    });
    LogInventory("IFlist/net:", HostInterfaces(),
                 [](const HostInterface& h) { return std::make_tuple(h.Name, h.Flags, h.Addrs); });
  });
}

}  // namespace

int Netdevice::Port() const {
  // For example, ports 27017,27017 give 27017, while 27017,27018 give -1, as does an empty list.
  if (Binds.empty()) return -1;
  for (const TcpAddr& a : Binds) {
    if (a.port != Binds[0].port) return -1;
  }
  return Binds[0].port;
}

std::string Netdevice::String() const {
  // Each flag ends with a space and binds are joined by " | ", so a device with no error, no
  // loopback flag and no binds prints as "eth0()".
  std::string flags;
  if (!Err.ok()) flags += "Error ";
  if (IsLoopback) flags += "IsLoopback ";
  std::string binds;
  for (const TcpAddr& a : Binds) binds += (binds.empty() ? "" : " | ") + a.String();
  return fmt::format("{}({}{})", Name, flags, binds);
}

std::vector<std::string> NetworkDevices() {
  // The scope is entered, but the result is the single name "any" whatever the namespace holds.
  host::NetNamespaceScope scope;
  return {"any"};
}

Netdevice DenormalizeBindingsWithAddrs(const std::string& bindings, bool support_ipv6, bool quiet,
                                       const std::string& device,
                                       const std::vector<std::string>& addrs, bool loopback) {
  QuietableLog lg(quiet);
  Netdevice out;
  out.Name = device;
  out.IsLoopback = loopback;

  // Which IP versions the device carries; an address of "::" accepts both.
  std::vector<std::pair<std::string, std::optional<net::IP>>> dev_ips;
  bool has_v4 = false, has_v6 = false;
  for (const std::string& a : addrs) {
    // The "/prefix" is cut before parsing. An unparsable entry is still kept in dev_ips, with no
    // IP, so the wildcard expansion below can log it.
    std::string text = a.substr(0, a.find('/'));
    std::optional<net::IP> ip = net::IP::Parse(text);
    dev_ips.emplace_back(a, ip);
    if (!ip) continue;
    if (ip->IsV4()) {
      has_v4 = true;
    } else {
      has_v6 = true;
      if (ip->IsUnspecified()) has_v4 = true;
    }
  }
  // With no parsable address the device is unusable; Err marks it, and GetCaptureDevices drops
  // devices whose Err is set.
  if (!has_v4 && !has_v6) {
    out.Err = base::Status::Error(fmt::format("iface {} does not support IPv4 nor IPv6", device));
    lg.Info(out.Err.message());
    return out;
  }

  std::map<std::string, TcpAddr> endpoints;  // by text: no duplicates, ordered
  // Bindings are split on commas, and an unresolvable one is logged and skipped rather than
  // failing the whole list.
  for (std::string_view part : host::Split(bindings, ',')) {
    const std::string b(part);
    auto addr = ResolveTcpAddr(b);
    if (!addr.ok()) {
      lg.Warn(fmt::format("Unable to resolve TCP address {}: {}", b, addr.error()));
      continue;
    }
    const bool unspec = addr->ip.IsUnspecified();
    bool as_ipv6 = false;
    if (addr->ip.IsV4()) {
      if (!has_v4) {
        lg.Info(fmt::format("ResolveTCPAddr {} => {} (IPv4) -- skipping (iface !IPv4)", b,
                            addr->String()));
        continue;
      }
      lg.Info(fmt::format("ResolveTCPAddr {} => {} (IPv4)", b, addr->String()));
    } else if (support_ipv6 && has_v6) {
      lg.Info(fmt::format("ResolveTCPAddr {} => {} (IPv6)", b, addr->String()));
      as_ipv6 = true;
    } else if (unspec) {
      TcpAddr v4{net::IP::V4(0, 0, 0, 0), addr->port};
      lg.Info(fmt::format("ResolveTCPAddr {} => {} (IPv6) => {} (IPv4)", b, addr->String(),
                          v4.String()));
      addr = v4;
    } else {
      lg.Info(fmt::format("ResolveTCPAddr {} => {} (IPv6) -- skipping (specific IPv6)", b,
                          addr->String()));
      continue;
    }
    if (!unspec) {
      lg.Debug(fmt::format("ip {} ({})", addr->String(), as_ipv6 ? "IPv6" : "IPv4"));
      endpoints.emplace(addr->String(), *addr);
      continue;
    }
    lg.Debug("tcpAddr IP IsUnspecified");
    for (const auto& [text, ip] : dev_ips) {
      if (!ip) {
        lg.Debug(fmt::format("if {} unable to parse", text));
        continue;
      }
      if (ip->IsV4()) {
        lg.Debug(fmt::format("if {} ip {} (IPv4)", text, ip->String()));
      } else if (as_ipv6) {
        lg.Debug(fmt::format("if {} ip {} (IPv6)", text, ip->String()));
      } else {
        lg.Debug(fmt::format("if {} ip {} (IPv6) -- skipping (bind is IPv4)", text, ip->String()));
        continue;
      }
      TcpAddr e{*ip, addr->port};
      endpoints.emplace(e.String(), e);
    }
  }
  // Binds may end up empty without Err being set, e.g. when every binding was skipped.
  for (auto& [text, e] : endpoints) {
    lg.Info(fmt::format("Bind: {} ({})", text, e.ip.IsV4() ? "IPv4" : "IPv6"));
    out.Binds.push_back(e);
  }
  return out;
}

Netdevice DenormalizeBindings(const std::string& bindings, bool support_ipv6, bool quiet,
                              const std::string& device) {
  QuietableLog lg(quiet);
  lg.Info(fmt::format("bindingscsv {} iface {}", bindings, device));
  // The scope is entered before the host interface list is read, so the addresses come from the
  // capture namespace.
  host::NetNamespaceScope scope;

  std::vector<std::string> addrs;
  bool loopback = false;
  // The test device skips the host list and gets fixed loopback addresses, so its results do not
  // depend on the machine.
  if (device == kTestDevice) {
    addrs = {"127.0.0.1", "::1"};
    lg.Info(fmt::format("testing device addr: {}", base::FormatList(addrs)));
  } else {
    // The once flag ties this line to the first call in the process, so if that call is quiet the
    // line never appears.
    static std::once_flag source_once;
    std::call_once(source_once,
                   [&] { lg.Info("interface addresses come from the host's interface list"); });
    auto ifaces = HostInterfaces();
    // For "any", addresses of every host interface are pooled, and a failed listing or an empty
    // pool sets Err. A named device that is missing or has no address returns below with no binds
    // and no error.
    if (device == "any") {
      if (ifaces.ok()) {
        for (const HostInterface& h : *ifaces)
          addrs.insert(addrs.end(), h.Addrs.begin(), h.Addrs.end());
      }
      if (!ifaces.ok() || addrs.empty()) {
        Netdevice out;
        out.Name = device;
        out.Err = base::Status::Error(fmt::format("iface {} error retrieving addresses: {}", device,
                                                  ifaces.ok() ? "" : ifaces.error()));
        lg.Warn(out.Err.message());
        return out;
      }
      lg.Info(fmt::format("iface {} addresses: {}", device, base::FormatList(addrs)));
    } else if (!ifaces.ok()) {
      lg.Info(fmt::format("iface {} err: {}", device, ifaces.error()));
    } else {
      auto it = std::find_if(ifaces->begin(), ifaces->end(),
                             [&](const HostInterface& h) { return h.Name == device; });
      if (it == ifaces->end()) {
        lg.Info(fmt::format("no iface matches {}", device));
      } else {
        addrs = it->Addrs;
        loopback = (it->Flags & kFlagLoopback) != 0;
        if (addrs.empty()) {
          lg.Info(fmt::format("iface {} has no addr", device));
        } else {
          lg.Info(fmt::format("iface {} has addr: {}", device, base::FormatList(addrs)));
        }
      }
    }
    // The device comes back empty and error-free: GetCaptureDevices keeps it, and
    // ComputeCurrentBindings skips it.
    if (addrs.empty()) {
      Netdevice out;
      out.Name = device;
      out.IsLoopback = loopback;
      return out;
    }
  }
  return DenormalizeBindingsWithAddrs(bindings, support_ipv6, quiet, device, addrs, loopback);
}

std::vector<Netdevice> GetCaptureDevices(const std::string& capture_device,
                                         const std::string& bindings, bool support_ipv6,
                                         bool quiet) {
  LogInterfacesInfo();
  // With no device named, NetworkDevices supplies the names. Devices whose Err is set are dropped,
  // while those with empty binds are kept.
  std::vector<std::string> names =
      capture_device.empty() ? NetworkDevices() : std::vector<std::string>{capture_device};
  std::vector<Netdevice> out;
  for (const std::string& name : names) {
    Netdevice d = DenormalizeBindings(bindings, support_ipv6, quiet, name);
    if (d.Err.ok()) out.push_back(std::move(d));
  }
  return out;
}

std::vector<net::IP> SniffableDeviceIPs(const std::string& interface_regex, bool support_ipv6) {
  // RE2::Quiet stops a bad expression from logging; such an expression yields an empty list.
  RE2 re(interface_regex, RE2::Quiet);
  std::vector<net::IP> out;
  if (!re.ok()) return out;
  host::NetNamespaceScope scope;
  auto ifaces = HostInterfaces();
  if (!ifaces.ok()) return out;
  for (const HostInterface& h : *ifaces) {
    // PartialMatch finds the expression anywhere in the name, so anchors such as "^lo$" are needed
    // to match one exact name.
    if (!RE2::PartialMatch(h.Name, re)) continue;
    for (const std::string& a : h.Addrs) {
      auto ip = net::IP::Parse(a.substr(0, a.find('/')));
      // Only global unicast addresses count, so loopback and link-local ones never appear. The
      // linear find keeps each address once, in first-seen order.
      if (!ip || !ip->IsGlobalUnicast() || (!ip->IsV4() && !support_ipv6)) continue;
      if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
  }
  return out;
}

base::Result<std::unique_ptr<Pcap>> CustomPcapOpenLive(const std::string& device,
                                                       int64_t buffer_size, int64_t snaplen,
                                                       bool promiscuous, int timeout_ms) {
  host::NetNamespaceScope scope;
  // The order is create, buffer size, snaplen, promiscuous mode, timeout, then Activate. libpcap
  // accepts these settings only before activation, so Activate must stay last.
  auto created = Pcap::Create(device);
  if (!created.ok()) {
    log::Warnf("Create failed: {}", created.error());
    return created.status();
  }
  std::unique_ptr<Pcap> p = std::move(*created);
  // fail logs the step, closes the half-configured handle and returns the status. The
  // promiscuous-mode step does not use it and only logs.
  auto fail = [&](const char* step, base::Status st) -> base::Result<std::unique_ptr<Pcap>> {
    log::Warnf("{} failed: {}", step, st.message());
    p->Close();
    return st;
  };
  if (base::Status st = p->SetBufferSize(buffer_size); !st.ok()) return fail("SetBufferSize", st);
  if (base::Status st = p->SetSnaplen(snaplen); !st.ok()) return fail("SetSnaplen", st);
  if (promiscuous) {
    if (base::Status st = p->SetPromisc(1); !st.ok()) log::Printf("Cannot set promiscuous mode");
  }
  // For example, a timeout of 0 becomes 10 while 25 stays 25.
  if (base::Status st = p->SetTimeout(std::max(timeout_ms, 10)); !st.ok()) {
    return fail("SetTimeout", st);
  }
  if (base::Status st = p->Activate(); !st.ok()) return fail("Activate", st);
  return p;
}

std::vector<std::string> GetDeviceList(const std::vector<std::string>& devices) {
  // Given names are returned unsorted; only the default list is sorted.
  if (!devices.empty()) return devices;
  std::vector<std::string> all = NetworkDevices();
  std::sort(all.begin(), all.end());
  return all;
}

std::string ComputeCurrentBindings(const std::vector<std::string>& devices,
                                   const std::string& bindings, bool support_ipv6) {
  auto parsed = host::ParseBindings(bindings, false);
  if (!parsed) return "";
  std::string out;
  for (const std::string& e : parsed->bind) out += (out.empty() ? "" : ",") + e;
  for (const std::string& d : GetDeviceList(devices)) {
    // Quiet, so each periodic check does not repeat the resolution log lines.
    Netdevice nd = DenormalizeBindings(bindings, support_ipv6, true, d);
    if (nd.Binds.empty()) continue;
    out += d + "-";
    for (const TcpAddr& a : nd.Binds) out += a.String() + "-";
  }
  return out;
}

}  // namespace nb::capture
