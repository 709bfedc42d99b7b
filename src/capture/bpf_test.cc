/*
 * Checks composeBPF against exact filter texts and against libpcap's own compiler. Device builds a
 * Netdevice straight from "host:port" texts, with no interface lookup. The table test compares the
 * filter string and the has_ipv6 flag row by row. The error test checks the messages for devices
 * that cannot be filtered. The last test hands every composed text to pcap_compile, so a text
 * libpcap rejects fails here.
 */
#include "capture/bpf.h"

#include <gtest/gtest.h>

namespace nb::capture {
namespace {

// Each text must be a host:port with a literal IP, since both optionals are dereferenced without a
// check; binds keep the order given.
Netdevice Device(const std::string& name, std::vector<std::string> binds) {
  Netdevice d;
  d.Name = name;
  for (const std::string& b : binds) {
    auto split = net::SplitHostAndPort(b);
    d.Binds.push_back({*net::GetIP(split->first), split->second});
  }
  return d;
}

TEST(ComposeBPF, FilterTexts) {
  // Both binds of `two` share port 27017. The expected texts show that port written once with the
  // hosts or-ed, while `one` and `mixed_ports` get one host-and-port clause per bind and
  // direction.
  const Netdevice two = Device("any", {"10.0.0.5:27017", "127.0.0.1:27017"});
  const Netdevice one = Device("eth0", {"10.0.0.5:27017"});
  const Netdevice mixed_ports = Device("eth0", {"10.0.0.5:27017", "10.0.0.5:27018"});
  const Netdevice v6 = Device("any", {"[::1]:27017", "127.0.0.1:27017"});
  struct Case {
    const char* name;
    Netdevice dev;
    int vlan_level, vlan_id, subsampling, link_type;
    const char* want;
    bool has_ipv6;
  };
  // In these rows, subsampling n adds a low-bits test on the client port: tcp[1] for packets to
  // the server and tcp[3] for packets from it. For example, n=3 gives tcp[1]&7=0, while n=8 tests
  // the whole byte (tcp[1]=0), and 12 is cut to 8. Sampling drops the shared-port form. An IPv6
  // bind switches the prefix to plain "tcp", stays unsampled and sets has_ipv6. Each VLAN level
  // adds an or-ed "vlan" copy, and the first copy carries the id when one is given. On a Linux
  // cooked link, VLAN is ignored.
  const Case cases[] = {
      {"shared port", two, 0, 0, 0, kLinkTypeLinuxSll,
       "ip proto \\tcp and ((dst port 27017 and (dst host 10.0.0.5 or dst host 127.0.0.1)) or "
       "(src port 27017 and (src host 10.0.0.5 or src host 127.0.0.1)))",
       false},
      {"one bind", one, 0, 0, 0, kLinkTypeEthernet,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and "
       "src port 27017))",
       false},
      {"ports differ", mixed_ports, 0, 0, 0, kLinkTypeEthernet,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and "
       "src port 27017) or (dst host 10.0.0.5 and dst port 27018) or (src host 10.0.0.5 and "
       "src port 27018))",
       false},
      {"subsampling 3", one, 0, 0, 3, kLinkTypeEthernet,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]&7=0) or (src host "
       "10.0.0.5 and src port 27017 and tcp[3]&7=0))",
       false},
      {"subsampling 8", one, 0, 0, 8, kLinkTypeEthernet,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]=0) or (src host "
       "10.0.0.5 and src port 27017 and tcp[3]=0))",
       false},
      {"subsampling 12 is 8", one, 0, 0, 12, kLinkTypeEthernet,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]=0) or (src host "
       "10.0.0.5 and src port 27017 and tcp[3]=0))",
       false},
      {"subsampling with shared port uses clauses", two, 0, 0, 1, kLinkTypeEthernet,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]&1=0) or (src host "
       "10.0.0.5 and src port 27017 and tcp[3]&1=0) or (dst host 127.0.0.1 and dst port 27017 "
       "and tcp[1]&1=0) or (src host 127.0.0.1 and src port 27017 and tcp[3]&1=0))",
       false},
      {"ipv6 bind is never subsampled", v6, 0, 0, 2, kLinkTypeEthernet,
       "tcp and ((dst host ::1 and dst port 27017) or (src host ::1 and src port 27017) or (dst "
       "host 127.0.0.1 and dst port 27017 and tcp[1]&3=0) or (src host 127.0.0.1 and src port "
       "27017 and tcp[3]&3=0))",
       true},
      {"vlan level 1", one, 1, 0, 0, kLinkTypeEthernet,
       "(ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and "
       "src port 27017))) or (vlan and (ip proto \\tcp and ((dst host 10.0.0.5 and dst port "
       "27017) or (src host 10.0.0.5 and src port 27017))))",
       false},
      {"vlan level 2 with id", one, 2, 42, 0, kLinkTypeEthernet,
       "(ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and "
       "src port 27017))) or ((vlan 42) and (ip proto \\tcp and ((dst host 10.0.0.5 and dst "
       "port 27017) or (src host 10.0.0.5 and src port 27017)))) or (vlan and (ip proto \\tcp "
       "and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and src port "
       "27017))))",
       false},
      {"vlan on a cooked device", one, 1, 0, 0, kLinkTypeLinuxSll,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and "
       "src port 27017))",
       false},
  };
  // Each row is run with its own options, and its name goes into every failure message so the
  // failing row can be found.
  for (const Case& c : cases) {
    auto r = composeBPF(c.vlan_level, c.vlan_id, c.subsampling, c.dev, c.link_type);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->filter, c.want) << c.name;
    EXPECT_EQ(r->has_ipv6, c.has_ipv6) << c.name;
  }
}

// The message is "composeBPF error: " followed by Netdevice::String, so an empty device shows
// "eth0()" and a flagged one lists its error, loopback flag and bind.
TEST(ComposeBPF, UnusableDevice) {
  Netdevice none = Device("eth0", {});
  EXPECT_EQ(composeBPF(0, 0, 0, none, kLinkTypeEthernet).error(), "composeBPF error: eth0()");
  Netdevice bad = Device("lo", {"127.0.0.1:1"});
  bad.IsLoopback = true;
  bad.Err = base::Status::Error("x");
  EXPECT_EQ(composeBPF(0, 0, 0, bad, kLinkTypeEthernet).error(),
            "composeBPF error: lo(Error IsLoopback 127.0.0.1:1)");
}

// libpcap accepts every text we compose.
TEST(ComposeBPF, LibpcapCompilesTheTexts) {
  // `mixed` puts an IPv6 bind beside IPv4 binds on different ports, so the IPv6 prefix, per-bind
  // clauses and sampling all meet in one text.
  const Netdevice v4 = Device("any", {"10.0.0.5:27017", "127.0.0.1:27017"});
  const Netdevice mixed = Device("any", {"[::1]:27017", "10.0.0.5:27017", "127.0.0.1:27018"});
  for (const Netdevice& dev : {v4, mixed}) {
    for (int sub : {0, 3, 8}) {
      for (int vlan : {0, 2}) {
        // VLAN level 2 is paired with tag 7 and level 0 with no tag: 2 devices × 3 subsampling
        // values × 2 VLAN settings make 12 texts compiled.
        auto r = composeBPF(vlan, vlan ? 7 : 0, sub, dev, kLinkTypeEthernet);
        ASSERT_TRUE(r.ok());
        // A dead handle has a link type but no device, which is all pcap_compile needs. The
        // compile is optimised (1) with an unknown netmask, and the program and handle are freed
        // on each pass.
        pcap_t* dead = pcap_open_dead(kLinkTypeEthernet, 65535);
        bpf_program prog{};
        EXPECT_EQ(pcap_compile(dead, &prog, r->filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0)
            << r->filter << ": " << pcap_geterr(dead);
        pcap_freecode(&prog);
        pcap_close(dead);
      }
    }
  }
}

}  // namespace
}  // namespace nb::capture
