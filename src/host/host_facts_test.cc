/*
 * Tests the host readers on the running machine. The kernel release must be one line that
 * Version::NewGeneric accepts. StatusHasNetRaw is fed hand-written status texts, and Readlink
 * reads symlinks made in the test temp directory.
 */
#include "host/host_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host/version.h"

namespace nb::host {
namespace {

TEST(HostFacts, OsReleaseIsOneLine) {
  auto r = GetOsRelease();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->empty());
  EXPECT_EQ(r->find('\n'), std::string::npos);
  EXPECT_TRUE(Version::NewGeneric(*r).ok()) << *r;
}

TEST(HostFacts, NetRawCapabilityFromStatus) {
  struct Case {
    const char* status;
    bool want;
  };
  // Masks are hex with the least significant byte last. CAP_NET_RAW is 0x20 in the second-to-last
  // byte, so "2000" has it while "20" has only one byte.
  const Case cases[] = {
      {"Name:\tx\nCapInh:\t0000000000000000\nCapEff:\t0000000000002000\n", true},
      {"CapEff:\t0000000000001000\n", false},  // CAP_NET_ADMIN only
      {"CapEff:\t000001ffffffffff\n", true},
      {"CapEff:\t2000", true},
      {"CapEff:\t20", false},  // fewer than two bytes
      {"CapEff:\t00000000000020g0\n", false},
      {"CapEff:\t000000000002000\n", false},  // odd number of digits
      {"CapPrm:\t0000000000002000\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusHasNetRaw(c.status), c.want) << c.status;
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
  // Level 2 is checked only as root, where geteuid alone decides; a non-root run may or may not
  // hold CAP_NET_RAW.
  if (geteuid() == 0) {
    EXPECT_TRUE(CurrentProcessHasPrivileges(2));
  }
}

TEST(HostFacts, ReadlinkOfAnyLength) {
  std::string dir = ::testing::TempDir();
  // 127, 128 and 300 fall around Readlink's first 128-byte buffer, covering the retry that doubles
  // it.
  for (size_t len : {5u, 127u, 128u, 300u}) {
    std::string target(len, 'x');
    std::string link = dir + "nb_link_" + std::to_string(len);
    // Removes a link left by an earlier run, which would make symlink fail.
    unlink(link.c_str());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    auto r = Readlink(link);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, target);
    unlink(link.c_str());
  }
  auto missing = Readlink(dir + "nb_no_such_link");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "readlink " + dir + "nb_no_such_link: no such file or directory");
}

}  // namespace
}  // namespace nb::host
