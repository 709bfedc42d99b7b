/*
 * Builds a pcap filter for a device's bound addresses, matching traffic to or from each host and
 * port. It can narrow that traffic by the low byte of the client port and repeat it under VLAN
 * tags on Ethernet. It fails when the device has no binds or carries an error.
 */
#include "capture/bpf.h"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.h"

namespace nb::capture {

base::Result<ComposedBPF> composeBPF(int vlan_level, int vlan_id, int subsampling,
                                     const Netdevice& device, int link_type) {
  if (device.Binds.empty() || !device.Err.ok()) {
    return base::Status::Error(fmt::format("composeBPF error: {}", device.String()));
  }
  // For n from 1 to 7, only client ports whose low byte has its low n bits clear are kept. For
  // example, n = 3 writes &7. At n = 8 the low byte must be zero.
  const int n = std::clamp(subsampling, 0, 8);
  // With n = 8 the whole byte is compared, so no mask is written.
  const std::string mask = n >= 1 && n <= 7 ? fmt::format("&{}", (1 << n) - 1) : "";

  ComposedBPF out;
  out.has_ipv6 = std::any_of(device.Binds.begin(), device.Binds.end(),
                             [](const TcpAddr& a) { return !a.ip.IsV4(); });
  // With only IPv4 binds, the filter is limited to IPv4 TCP; any IPv6 bind widens it to all TCP.
  std::string f = out.has_ipv6 ? "tcp and (" : "ip proto \\tcp and (";

  const int port = device.Port();
  // When Port() is non-negative, there are two or more binds and there is no subsampling, the port
  // is tested once per direction against an or-list of all hosts.
  if (port >= 0 && device.Binds.size() >= 2 && n == 0) {
    std::string dst_hosts, src_hosts;
    for (const TcpAddr& a : device.Binds) {
      if (!dst_hosts.empty()) dst_hosts += " or ", src_hosts += " or ";
      dst_hosts += "dst host " + a.ip.String();
      src_hosts += "src host " + a.ip.String();
    }
    f += fmt::format("(dst port {} and ({})) or (src port {} and ({}))", port, dst_hosts, port,
                     src_hosts);
  } else {
    for (size_t i = 0; i < device.Binds.size(); ++i) {
      const TcpAddr& a = device.Binds[i];
      const std::string host = a.ip.String();
      if (i > 0) f += " or ";
      // IPv6 binds are never subsampled, whatever n is.
      if (!a.ip.IsV4() || n == 0) {
        f += fmt::format("(dst host {} and dst port {}) or (src host {} and src port {})", host,
                         a.port, host, a.port);
      } else {
        // The client port is the source port of requests (tcp[0..1]) and the destination
        // port of responses (tcp[2..3]); its low byte decides.
        f += fmt::format(
            "(dst host {} and dst port {} and tcp[1]{}=0) or (src host {} and src port {} and "
            "tcp[3]{}=0)",
            host, a.port, mask, host, a.port, mask);
      }
    }
  }
  f += ")";

  // Example: vlan_level 2 with vlan_id 100 gives (f) or ((vlan 100) and (f)) or (vlan and (f)). In
  // pcap, each vlan test moves the later tests past one more tag.
  if (vlan_level > 0) {
    if (link_type == kLinkTypeEthernet) {
      const std::string inner = "(" + f + ")";
      std::string with_vlans = inner;
      for (int level = 0; level < vlan_level; ++level) {
        if (level == 0 && vlan_id != 0) {
          with_vlans += fmt::format(" or ((vlan {}) and {})", vlan_id, inner);
        } else {
          with_vlans += " or (vlan and " + inner + ")";
        }
      }
      f = std::move(with_vlans);
    } else {
      // On other link types, the filter keeps no VLAN clauses and the case is only logged.
      log::Printf("Cannot support VLAN in {} due to DLT: {} != DLT_EN10MB", device.Name, link_type);
    }
  }
  out.filter = std::move(f);
  return out;
}

}  // namespace nb::capture
