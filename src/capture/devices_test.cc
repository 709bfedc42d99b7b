/*
 * Tests the bindings-to-endpoints logic over fixed address lists and named devices, along with the
 * bindings fingerprint, the sniffable-address filter, libpcap's device list and the live-open
 * sequence. Several tests read the real host, through lo, "any" and the libpcap listing, so they
 * expect a loopback device named lo with 127.0.0.1. The live-open test skips itself when capture
 * on lo is not allowed.
 */
#include "capture/devices.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "capture/interfaces.h"

namespace nb::capture {
namespace {

// Endpoint texts are space-joined in Binds order, so the expectations also check the sorting.
std::string Binds(const Netdevice& d) {
  std::string out;
  for (const TcpAddr& a : d.Binds) {
    if (!out.empty()) out += ' ';
    out += a.String();
  }
  return out;
}

TEST(Devices, BindingsOnDeviceAddresses) {
  // The list mixes prefixed IPv4, loopback IPv6 and link-local IPv6 addresses, so a wildcard gives
  // two IPv4 endpoints, or four with IPv6 support.
  const std::vector<std::string> host = {"10.0.0.5/24", "127.0.0.1/8", "::1/128", "fe80::1/64"};
  struct Case {
    const char* name;
    const char* bindings;
    bool ipv6;
    std::vector<std::string> addrs;
    const char* want;
  };
  // In the last row, "::/0" gives IPv4 support, but the IPv4 wildcard expands only over IPv4
  // addresses and "x" does not parse. The result is empty with no error.
  const Case cases[] = {
      {"ipv4 wildcard", "0.0.0.0:27017", false, host, "10.0.0.5:27017 127.0.0.1:27017"},
      {"ipv6 wildcard without ipv6 support", "[::]:27017", false, host,
       "10.0.0.5:27017 127.0.0.1:27017"},
      {"ipv6 wildcard", "[::]:27017", true, host,
       "10.0.0.5:27017 127.0.0.1:27017 [::1]:27017 [fe80::1]:27017"},
      {"specific ipv6 without support", "[::1]:27017", false, host, ""},
      {"specific ipv6", "[::1]:27017", true, host, "[::1]:27017"},
      {"specific ipv4 anywhere", "192.168.9.9:1", false, host, "192.168.9.9:1"},
      {"duplicates removed, sorted", "127.0.0.1:27017,0.0.0.0:27017,10.0.0.5:27017", false, host,
       "10.0.0.5:27017 127.0.0.1:27017"},
      {"unresolvable skipped", "nosuch.invalid:1,10.0.0.5:2", false, host, "10.0.0.5:2"},
      {"ipv4 binding on an ipv6-only device", "0.0.0.0:1", true, {"fe80::1/64"}, ""},
      {"unspecified ipv6 address carries ipv4", "0.0.0.0:1", false, {"::/0", "x/1"}, ""},
  };
  for (const Case& c : cases) {
    Netdevice d = DenormalizeBindingsWithAddrs(c.bindings, c.ipv6, true, "eth0", c.addrs, false);
    EXPECT_TRUE(d.Err.ok()) << c.name;
    EXPECT_EQ(Binds(d), c.want) << c.name;
  }
  // An address list with nothing parsable is the one case here that sets Err.
  Netdevice none = DenormalizeBindingsWithAddrs("0.0.0.0:1", false, true, "eth9", {"bogus"}, false);
  EXPECT_EQ(none.Err.message(), "iface eth9 does not support IPv4 nor IPv6");
}

TEST(Devices, NamedDevices) {
  Netdevice test =
      DenormalizeBindings("0.0.0.0:27017,[::]:27018", true, true, std::string(kTestDevice));
  EXPECT_EQ(Binds(test), "127.0.0.1:27017 127.0.0.1:27018 [::1]:27018");
  EXPECT_EQ(test.Port(), -1);

  Netdevice lo = DenormalizeBindings("0.0.0.0:27017", false, false, "lo");
  EXPECT_TRUE(lo.IsLoopback);
  EXPECT_EQ(Binds(lo), "127.0.0.1:27017");
  EXPECT_EQ(lo.Port(), 27017);
  EXPECT_EQ(lo.String(), "lo(IsLoopback 127.0.0.1:27017)");

  // A device the host lacks is not an error; it comes back with no binds.
  Netdevice missing = DenormalizeBindings("0.0.0.0:27017", false, true, "nbnodev0");
  EXPECT_TRUE(missing.Err.ok());
  EXPECT_TRUE(missing.Binds.empty());

  Netdevice any = DenormalizeBindings("0.0.0.0:27017", false, true, "any");
  EXPECT_TRUE(any.Err.ok());
  EXPECT_NE(Binds(any).find("127.0.0.1:27017"), std::string::npos);

  // The test device is kept because its Err is unset.
  auto devices = GetCaptureDevices(std::string(kTestDevice), "0.0.0.0:1", false, true);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].String(), "NBtestDEV(127.0.0.1:1)");
  EXPECT_EQ(NetworkDevices(), std::vector<std::string>{"any"});
}

TEST(Devices, BindingsFingerprint) {
  EXPECT_EQ(ComputeCurrentBindings({std::string(kTestDevice)}, "0.0.0.0:27017", false),
            "0.0.0.0:27017NBtestDEV-127.0.0.1:27017-");
  // nbnodev0 has no binds, so only the bindings prefix remains.
  EXPECT_EQ(ComputeCurrentBindings({"nbnodev0"}, "0.0.0.0:27017", false), "0.0.0.0:27017");
  EXPECT_EQ(ComputeCurrentBindings({}, "not a binding", false), "");
  EXPECT_EQ(GetDeviceList({}), std::vector<std::string>{"any"});
}

TEST(Devices, SniffableAddressesAreGlobalUnicast) {
  EXPECT_TRUE(SniffableDeviceIPs("^lo$", true).empty());  // loopback addresses never count
  EXPECT_TRUE(SniffableDeviceIPs("(", true).empty());     // a bad expression matches nothing
  for (const net::IP& ip : SniffableDeviceIPs(".*", false)) {
    EXPECT_TRUE(ip.IsV4() && ip.IsGlobalUnicast()) << ip.String();
  }
}

TEST(Devices, LibpcapDeviceList) {
  auto all = FindAllDevs();
  ASSERT_TRUE(all.ok()) << all.error();
  auto lo = FindOneDev("lo");
  ASSERT_TRUE(lo.ok()) << lo.error();
  // FindAllDevs marks a loopback device up and loopback and gives it the fixed loopback hardware
  // address.
  EXPECT_EQ(lo->Flags, kFlagUp | kFlagLoopback);
  EXPECT_EQ(FlagsString(lo->Flags), "up|loopback");
  EXPECT_EQ(lo->HardwareAddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
  EXPECT_NE(std::find(lo->Addresses.begin(), lo->Addresses.end(), net::IP::V4(127, 0, 0, 1)),
            lo->Addresses.end());
  for (const Interface& i : *all) EXPECT_FALSE(i.Addresses.empty()) << i.Name;
  EXPECT_EQ(FindOneDev("nbnodev0").error(), "EOF");

  Interface i;
  i.AddAddr(net::IP::V4(10, 0, 0, 1));
  i.AddAddr(*net::GetIP("::ffff:10.0.0.1"));  // the same address in another spelling
  EXPECT_EQ(i.Addresses.size(), 1u);
}

TEST(Devices, LiveOpenSequence) {
  auto p = CustomPcapOpenLive("lo", 1 << 20, 65535, false, 0);
  if (!p.ok()) GTEST_SKIP() << "cannot capture on lo: " << p.error();
  EXPECT_EQ((*p)->Timeout(), 10);  // a read timeout of 0 would block for ever
  EXPECT_EQ((*p)->Snaplen(), 65535);
  // A negative buffer size makes the open fail before activation.
  EXPECT_FALSE(CustomPcapOpenLive("lo", -1, 65535, false, 0).ok());
  auto missing = CustomPcapOpenLive("nbnodev0", 1 << 20, 65535, false, 10);
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace nb::capture
