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
  env.set("HOST_HOSTNAME", "   ");
  EXPECT_NE(resolve_host_name(), "");
  EXPECT_NE(resolve_host_name(), "   ");
}

TEST(OsDescription, NoTrailingSpaceWithoutRelease) {
  EXPECT_EQ(os_description(std::string("6.8.0-45-generic\n")), "Linux 6.8.0-45-generic");
  EXPECT_EQ(os_description(std::nullopt), "Linux");
  EXPECT_EQ(os_description(std::string(" \n")), "Linux");
}

std::string cpuinfo(int packages, int cores, int threads, const std::string& model = "Intel(R) Xeon(R) Gold 6338") {
  std::string out;
  int processor = 0;
  for (int t = 0; t < threads; ++t) {
    for (int p = 0; p < packages; ++p) {
      for (int c = 0; c < cores; ++c) {
        out += "processor\t: " + std::to_string(processor++) + "\n";
        out += "model name\t: " + model + "\n";
        out += "physical id\t: " + std::to_string(p) + "\n";
        out += "core id\t\t: " + std::to_string(c) + "\n\n";
      }
    }
  }
  return out;
}

TEST(CpuTopology, FromCpuinfo) {
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t logical;
    CpuTopology expected;
  };
  const std::vector<Case> cases = {
      {"2 packages x 8 cores x 2 threads", cpuinfo(2, 8, 2), 32, {"Intel(R) Xeon(R) Gold 6338", 16}},
      {"the same core id in two packages counts twice", cpuinfo(2, 1, 1), 2, {"Intel(R) Xeon(R) Gold 6338", 2}},
      {"no physical id lines: the logical count",
       "processor\t: 0\nmodel name\t: ARMv8\ncore id\t: 0\nprocessor\t: 1\ncore id\t: 1\n", 6, {"ARMv8", 6}},
      {"core ids before any physical id are not counted",
       "core id\t: 0\ncore id\t: 1\nphysical id\t: 0\ncore id\t: 0\n", 4, {"", 1}},
      {"the first non-empty model name wins",
       "model name\t:\nmodel name\t:   Fast CPU  \nmodel name\t: Other\n", 3, {"Fast CPU", 3}},
      {"a physical id without a colon forgets the package",
       "physical id\t: 0\ncore id\t: 0\nphysical id\ncore id\t: 1\n", 8, {"", 1}},
      {"empty text", "", 5, {"", 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpu_topology_from_cpuinfo(c.text, c.logical), c.expected);
  }
}

TEST(LogicalCpus, QuotaLimits) {
  EXPECT_EQ(cpus_allowed_by_quota(200000, 100000), 2u);
  EXPECT_EQ(cpus_allowed_by_quota(150000, 100000), 1u);
  EXPECT_EQ(cpus_allowed_by_quota(50000, 100000), 1u);
  EXPECT_EQ(cpus_allowed_by_quota(-1, 100000), std::nullopt);
  EXPECT_EQ(cpus_allowed_by_quota(100000, 0), std::nullopt);
  const auto logical = count_logical_cpus();
  EXPECT_GE(logical, 1u);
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
    EXPECT_TRUE(info.os.starts_with("Linux"));
    EXPECT_EQ(info.arch, "x86_64");
    EXPECT_GE(info.cpu_cores_logical, 1u);
    EXPECT_GE(info.cpu_cores_physical, 1u);
    EXPECT_GT(info.ram_total_gb, 0.0);
  }
}

}  // namespace
}  // namespace mrvn::connection
