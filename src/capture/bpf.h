// The BPF filter text that lets exactly the TCP traffic of a device's endpoints through,
// optionally sampling one client connection in 2^n and looking inside VLAN tags.
#pragma once

#include <string>

#include "base/result.h"
#include "capture/devices.h"

namespace nb::capture {

struct ComposedBPF {
  std::string filter;
  bool has_ipv6 = false;  // some bind is an IPv6 endpoint
};

// vlan_level: how many VLAN tag levels to look inside (Ethernet only); vlan_id: the tag
// the first level must carry (0: any); subsampling: n keeps connections whose client
// port has its low n bits zero (at most 8; 0: all).
base::Result<ComposedBPF> composeBPF(int vlan_level, int vlan_id, int subsampling,
                                     const Netdevice& device, int link_type);

}  // namespace nb::capture
