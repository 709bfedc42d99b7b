/*
 * Checks that the permission check accepts modes within rwxr-xr-- and rejects each extra bit with
 * its exact message, that a missing file reports the stat error, and that the permission text
 * leaves out the bits above the nine permissions.
 */
#include "host/supervisor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>

#include <fstream>

namespace nb::host {
namespace {

TEST(SupervisorTest, HelperPermissions) {
  auto path = std::filesystem::temp_directory_path() /
              ("nb_helper_perm_" + std::to_string(getpid()));
  std::ofstream(path) << "#!/bin/sh\n";
  struct Case {
    mode_t mode;
    std::string error;  // empty: accepted
  };
  // The expected messages show the path in double quotes, as base::Quote renders it here.
  const std::string q = fmt::format("\"{}\"", path.string());
  const Case cases[] = {
      {0754, ""},
      {0750, ""},
      {0500, ""},
      {04754, ""},  // set-id bits are not permissions
      {0755, "File permissions for " + q +
                 " are \"rwxr-xr-x\" and that's more permissive than \"rwxr-xr--\""},
      {0774, "File permissions for " + q +
                 " are \"rwxrwxr--\" and that's more permissive than \"rwxr-xr--\""},
      {0756, "File permissions for " + q +
                 " are \"rwxr-xrw-\" and that's more permissive than \"rwxr-xr--\""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    base::Status st = CheckExePermissions(path.string());
    // A failing case prints its mode in octal, the way the cases are written.
    EXPECT_EQ(st.ok() ? "" : st.message(), c.error) << std::oct << c.mode;
  }
  std::filesystem::remove(path);
  // After the removal stat fails with ENOENT, whose strerror text ends the message.
  EXPECT_EQ(CheckExePermissions(path.string()).message(),
            "Could not stat() file " + q + ": stat " + path.string() +
                ": No such file or directory");
}

TEST(SupervisorTest, PermissionText) {
  EXPECT_EQ(PermissionText(0), "---------");
  EXPECT_EQ(PermissionText(0777), "rwxrwxrwx");
  // 07641 shows the set-id and sticky bits (07000) dropped: only 0641 is rendered.
  EXPECT_EQ(PermissionText(07641), "rw-r----x");
}

}  // namespace
}  // namespace nb::host
