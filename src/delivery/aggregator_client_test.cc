/*
 * Tests the aggregator clients against local UDP and Unix listeners: which kind each network and
 * address yields, one datagram per UDP write, UDP writes that stay error-free when nobody listens,
 * lazy Unix connects and redials after peer loss, the Unix error messages, and the dummy buffer.
 */
#include "delivery/aggregator_client.h"

#include <gtest/gtest.h>

#include "delivery/testing_listeners.h"

namespace nb::delivery {
namespace {

TEST(AggregatorClient, KindChosenByNetworkAndAddress) {
  UdpListener udp;
  UnixListener unix_listener;
  struct Case {
    std::string network, address;
    bool packet;
    std::string addr;
  } cases[] = {
      {"auto", unix_listener.path(), false, unix_listener.path()},
      {"auto", udp.Addr(), true, udp.Addr()},
      {"udp4", udp.Addr(), true, udp.Addr()},
      {"unix", "/nonexistent/sock", false, "/nonexistent/sock"},
      {"udp", std::string(kDummyAddress), true, "dummy"},
  };
  for (const auto& c : cases) {
    auto client = NewAggregatorClient(c.network, c.address);
    ASSERT_TRUE(client.ok()) << c.network << " " << c.address << ": " << client.error();
    EXPECT_EQ((*client)->IsPacketOriented(), c.packet) << c.address;
    EXPECT_EQ((*client)->Addr(), c.addr);
  }
  // The first address fails at splitting host and port, the second at the name lookup.
  EXPECT_FALSE(NewAggregatorClient("udp", "no-port").ok());
  EXPECT_FALSE(NewAggregatorClient("udp", "host.invalid:8034").ok());
}

TEST(AggregatorClient, UdpSendsOneDatagramPerWrite) {
  UdpListener udp;
  auto client = NewAggregatorClient("udp", udp.Addr());
  ASSERT_TRUE(client.ok());
  for (std::string msg : {"first", "second"}) {
    auto r = (*client)->Write(base::AsBytes(msg));
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.written, msg.size());
    std::string got;
    ASSERT_TRUE(udp.Recv(got));
    EXPECT_EQ(got, msg);
  }
}

TEST(AggregatorClient, UdpWritesToAMissingAggregatorDoNotFail) {
  // Nothing listens on the port: the kernel answers each datagram with an
  // ICMP port-unreachable, which a connected socket would report as an error
  // on the next send.
  int port = 0;
  {
    UdpListener gone;
    // Once the listener's scope ends, its port is left with no one listening; the port is the text
    // after the last ':'.
    port = std::stoi(gone.Addr().substr(gone.Addr().rfind(':') + 1));
  }
  auto client = NewAggregatorClient("udp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(client.ok());
  // Several writes, since an ICMP error from one datagram would surface on a later send.
  for (int i = 0; i < 5; ++i) {
    auto r = (*client)->Write(base::AsBytes("x 1 c"));
    EXPECT_TRUE(r.error.ok()) << i << ": " << r.error.message();
    EXPECT_EQ(r.written, 5u);
  }
}

TEST(AggregatorClient, UnixConnectsOnWriteAndRedialsAfterPeerLoss) {
  UnixListener listener;
  UnixClient client(listener.path());
  ASSERT_TRUE(client.Write(base::AsBytes("abc")).error.ok());
  net::UniqueFd conn = listener.Accept();
  ASSERT_TRUE(conn.valid());
  std::vector<uint8_t> got;
  ASSERT_TRUE(UnixListener::ReadN(conn.get(), got, 3));
  EXPECT_EQ(std::string(got.begin(), got.end()), "abc");

  // The aggregator goes away: some write fails and drops the connection;
  // a later write dials again.
  conn.Reset();
  // Up to 50 writes are tried, since the failure need not show on the first write after the peer
  // closes.
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) failed = !client.Write(base::AsBytes("x")).error.ok();
  EXPECT_TRUE(failed);
  // The failed write dropped the connection, so this one dials a new one.
  ASSERT_TRUE(client.Write(base::AsBytes("again")).error.ok());
  conn = listener.Accept();
  ASSERT_TRUE(conn.valid());
  ASSERT_TRUE(UnixListener::ReadN(conn.get(), got, 5));
  EXPECT_EQ(std::string(got.begin(), got.end()), "again");
}

TEST(AggregatorClient, UnixErrors) {
  UnixClient missing("/nonexistent/dir/ipc.gob");
  // The directory does not exist, so connect fails.
  EXPECT_EQ(missing.Write(base::AsBytes("a")).error.message(), "UnixClient.Write: cannot connect");

  UnixListener listener;
  UnixClient closed(listener.path());
  ASSERT_TRUE(closed.Close().ok());
  EXPECT_EQ(closed.Addr(), "<nil>");
  EXPECT_EQ(closed.Write(base::AsBytes("a")).error.message(), "UnixClient.Write: closed");
}

TEST(AggregatorClient, DummyCollectsLines) {
  auto client = NewAggregatorClient("unix", kDummyAddress);
  ASSERT_TRUE(client.ok());
  (void)(*client)->Write(base::AsBytes("a 1 c"));
  (void)(*client)->Write(base::AsBytes("b 2 c\n"));
  EXPECT_EQ(DummyAggregatorBuffer(), "a 1 c\nb 2 c\n");
  // Making another dummy client empties the shared buffer; again is created only for that.
  auto again = NewAggregatorClient("auto", kDummyAddress);
  EXPECT_EQ(DummyAggregatorBuffer(), "");
}

}  // namespace
}  // namespace nb::delivery
