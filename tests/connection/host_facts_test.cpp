/*
 * Tests how the worker finds its host name, describes its OS and builds its ServerInfo. The pure
 * helpers get their inputs passed in, while the resolving wrappers read the real environment and
 * host, so those checks are kept loose.
 */
#include "connection/host_facts.hpp"

#include <gtest/gtest.h>

#include "connection/registration_fixtures.hpp"

namespace mrvn::connection {
namespace {

TEST(HostName, FirstNonBlankCandidateTrimmed) {
  struct Case {
    const char* name;
    std::optional<std::string> host_hostname;
    std::optional<std::string> kernel_file;
    std::optional<std::string> hostname;
    std::string expected;
  };
  // Each row holds HOST_HOSTNAME, the kernel host name file and the hostname variable, in falling
  // precedence. Each value is trimmed, and a blank one falls through to the next source. When all
  // three are blank or absent the result is "unknown".
  const std::vector<Case> cases = {
      {"HOST_HOSTNAME wins", " host-a ", "kernel-b\n", "env-c", "host-a"},
      {"blank HOST_HOSTNAME gives the kernel name without its newline", "   ", "kernel-b\n", "env-c", "kernel-b"},
      {"unreadable kernel file", std::nullopt, std::nullopt, "\tenv-c", "env-c"},
      {"blank kernel file", std::nullopt, "\n", "env-c", "env-c"},
      {"nothing", std::nullopt, " ", "  ", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_name_from(c.host_hostname, c.kernel_file, c.hostname), c.expected);
  }
}

TEST(HostName, EnvironmentHostHostnameIsRead) {
  testing::ScopedEnv env;
  env.set("HOST_HOSTNAME", "  from-env \n");
  EXPECT_EQ(resolve_host_name(), "from-env");
  // A blank HOST_HOSTNAME falls through to the host's own name, which the test cannot know, so it
  // only checks that the blank text is not returned.
  env.set("HOST_HOSTNAME", "   ");
  EXPECT_NE(resolve_host_name(), "");
  EXPECT_NE(resolve_host_name(), "   ");
}

TEST(OsDescription, NoTrailingSpaceWithoutRelease) {
  EXPECT_EQ(os_description(std::string("6.8.0-45-generic\n")), "Linux 6.8.0-45-generic");
  EXPECT_EQ(os_description(std::nullopt), "Linux");
  // A release that is only white space counts as absent, so the result gets no trailing space.
  EXPECT_EQ(os_description(std::string(" \n")), "Linux");
}

TEST(ServerInfoFacts, VendorOnlyWithDriver) {
  testing::ScopedEnv env;
  env.set("HOST_HOSTNAME", "node-a");
  struct Case {
    const char* name;
    std::optional<std::string> vendor;
    std::optional<std::string> driver;
    std::optional<std::string> expected_vendor;
  };
  // The vendor is reported only when a driver is also known, while the driver itself always passes
  // through unchanged.
  const std::vector<Case> cases = {
      {"both", "nvidia", "550.54.15", "nvidia"},
      {"driver without vendor", std::nullopt, "550.54.15", std::nullopt},
      {"vendor without driver", "nvidia", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerInfo info = collect_server_info(c.vendor, c.driver);
    EXPECT_EQ(info.gpu_vendor, c.expected_vendor);
    EXPECT_EQ(info.gpu_driver, c.driver);
    EXPECT_EQ(info.hostname, "node-a");
    // These fields come from the real machine, so only their form or lower bounds are checked; the
    // arch check expects an x86_64 host.
    EXPECT_TRUE(info.os.starts_with("Linux"));
    EXPECT_EQ(info.arch, "x86_64");
    EXPECT_GE(info.cpu_cores_logical, 1u);
    EXPECT_GE(info.cpu_cores_physical, 1u);
    EXPECT_GT(info.ram_total_gb, 0.0);
  }
}

}  // namespace
}  // namespace mrvn::connection
