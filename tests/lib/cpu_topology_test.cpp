/*
 * Checks cpu_topology_from_cpuinfo, which reads text laid out like /proc/cpuinfo. It reports the
 * first non-empty, trimmed model name and the number of distinct cores, each keyed by its package
 * and core id. When no core can be placed, it falls back to the given logical count.
 * cpus_allowed_by_quota and count_logical_cpus are checked as well.
 */
#include "lib/cpu_topology.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mrvn::cpu {
namespace {

// Emits threads x packages x cores processor entries. Threads repeat the same core ids, so the
// distinct core count is packages x cores. For (2, 8, 2) that gives 32 entries and 16 cores.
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
  // The quota is divided by the period, rounded down and raised to at least 1. 200000 / 100000
  // gives 2, 150000 gives 1, and 50000 is raised to 1. A negative quota or a zero period gives
  // nullopt.
  EXPECT_EQ(cpus_allowed_by_quota(200000, 100000), 2u);
  EXPECT_EQ(cpus_allowed_by_quota(150000, 100000), 1u);
  EXPECT_EQ(cpus_allowed_by_quota(50000, 100000), 1u);
  EXPECT_EQ(cpus_allowed_by_quota(-1, 100000), std::nullopt);
  EXPECT_EQ(cpus_allowed_by_quota(100000, 0), std::nullopt);
  const auto logical = count_logical_cpus();
  EXPECT_GE(logical, 1u);
}

}  // namespace
}  // namespace mrvn::cpu
