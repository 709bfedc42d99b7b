/*
 * Tests the TCP table reader three ways. It decodes fixed kernel-style address fields. It parses a
 * hand-written table file with malformed lines mixed in. It opens a live loopback listener, which
 * must appear in this process's tables and be the only listening socket found through the
 * process's own descriptors.
 */
#include "host/tcp_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace nb::host {
namespace {

TEST(TcpTable, Addresses) {
  struct Case {
    const char* field;
    const char* want;  // "" for an error
  };
  const Case cases[] = {
      {"0100007F:6989", "127.0.0.1:27017"},
      {"00000000:0016", "0.0.0.0:22"},
      {"0500000A:FFFF", "10.0.0.5:65535"},
      {"00000000000000000000000001000000:6989", "[::1]:27017"},
      {"00000000000000000000000000000000:6989", "[::]:27017"},
      {"0000000000000000FFFF00000100007F:6989", "127.0.0.1:27017"},  // IPv4-mapped
      {"B80D0120000000000000000001000000:0050", "[2001:db8::1]:80"},
      {"0100007F", ""},
      {"0100007:6989", ""},
      {"0100007G:6989", ""},
      {"0100007F:69891", ""},
      {"0100007F:", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseTcpTableAddress(c.field);
    EXPECT_EQ(r.ok() ? *r : "", c.want) << c.field;
  }
}

TEST(TcpTable, ReadsRowsFromAFixture) {
  std::string path = ::testing::TempDir() + "nb_tcp_fixture";
  // Of the lines after the header, rows 0, 1 and 3 are kept. The blank line and "0 0" are skipped
  // silently. "2: truncated line" has only three fields, so it is logged and dropped, leaving
  // three rows.
  std::ofstream(path)
      << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode\n"
         "   0: 0100007F:6989 00000000:0000 0A 00000000:00000000 00:00000000 00000000   999 "
         "       0 4242 1 0000000000000000 100 0 0 10 0\n"
         "   1: 0100007F:6989 0100007F:A0C8 01 00000000:00000000 00:00000000 00000000   999 "
         "       0 4343 1 0000000000000000 20 4 30 10 -1\n"
         "\n"
         "0 0\n"
         "   2: truncated line\n"
         "   3: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
         "       0 17 1 0000000000000000 100 0 0 10 0\n";
  std::vector<TcpRow> rows = ReadTcpTable(path);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][kTcpFieldLocalAddress], "0100007F:6989");
  EXPECT_EQ(rows[0][kTcpFieldInode], "4242");
  // Rows 0 and 3 have state 0A; row 1, state 01, is an established connection.
  auto listening = SelectSockets(rows, {{kTcpFieldState, "0A"}});
  ASSERT_EQ(listening.size(), 2u);
  auto one = SelectSockets(rows, {{kTcpFieldState, "0A"}, {kTcpFieldInode, "17"}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(*ParseTcpTableAddress(one[0][kTcpFieldLocalAddress]), "0.0.0.0:22");
  // Field 99 lies beyond every row, so no row matches rather than the read going out of range.
  EXPECT_TRUE(SelectSockets(rows, {{99, "x"}}).empty());
  EXPECT_TRUE(ReadTcpTable(path + ".missing").empty());
}

// A socket this test opens shows in the kernel's table and is found through our own
// descriptors; a connected (not listening) one is not.
TEST(TcpTable, LiveListeningSocket) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into `a`.
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 1), 0);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string want = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  int c = socket(AF_INET, SOCK_STREAM, 0);
  // The connection completes against the listen backlog without any accept call, so the table
  // gains a server-side end that shares the listener's local address.
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  int in_table = 0;
  // Only rows whose local address equals the listener's are counted, so other sockets in the table
  // do not affect the count.
  for (const TcpRow& row : GetProcessSocketData(getpid())) {
    if (*ParseTcpTableAddress(row[kTcpFieldLocalAddress]) == want) ++in_table;
  }
  EXPECT_GE(in_table, 2);  // the listener and the accepted end
  std::vector<std::string> mine;
  for (const TcpRow& row : GetListenSockets(getpid())) {
    mine.push_back(*ParseTcpTableAddress(row[kTcpFieldLocalAddress]));
  }
  // Only the listener qualifies: it is in LISTEN state and owned by descriptor l, while the
  // connection's server end is established.
  EXPECT_EQ(mine, std::vector<std::string>{want});
  close(c);
  close(l);
}

}  // namespace
}  // namespace nb::host
