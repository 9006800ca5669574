/*
 * Checks that meminfo-style text becomes a HostMemory of total, used and free GiB, each rounded to
 * one decimal. Free is MemAvailable, or MemFree when that is missing or 0, and used is total minus
 * free. The values read from the running host must hold together.
 */
#include "engine_metrics/host_memory.hpp"

#include <gtest/gtest.h>

namespace mrvn::engine_metrics {
namespace {

TEST(HostMemory, FromMeminfo) {
  struct Case {
    std::string_view name;
    std::string_view text;
    HostMemory expected;
  };
  // Triples are {total, used, free}. In the first case 32768000 kB is 31.25 GiB, which rounds to
  // 31.3. Used is 16384000 kB, or 15.625 GiB, which gives 15.6 rather than 31.3 − 15.6 = 15.7, so
  // used comes from the unrounded sizes.
  const Case cases[] = {
      {"available memory",
       "MemTotal:       32768000 kB\nMemFree:         1000000 kB\nMemAvailable:   16384000 kB\n",
       {31.3, 15.6, 15.6}},
      {"no MemAvailable: MemFree", "MemTotal: 32768000 kB\nMemFree: 16384000 kB\n", {31.3, 15.6, 15.6}},
      {"MemAvailable 0: MemFree", "MemTotal: 2097152 kB\nMemAvailable: 0 kB\nMemFree: 1048576 kB\n", {2.0, 1.0, 1.0}},
      // 262144 kB is 0.25 GiB.
      {"halves round away from zero", "MemTotal: 262144 kB\nMemAvailable: 262144 kB\n", {0.3, 0.0, 0.3}},
      {"unparsable values count 0", "MemTotal: lots kB\nMemAvailable: 1048576 kB\n", {0.0, -1.0, 1.0}},
      {"last line of a key wins", "MemTotal: 1 kB\nMemTotal: 4194304 kB\nMemFree: 2097152 kB\n", {4.0, 2.0, 2.0}},
      {"lines without a colon", "garbage\n\nMemTotal: 1048576 kB", {1.0, 1.0, 0.0}},
      {"empty", "", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_memory_from_meminfo(c.text), c.expected);
  }
}

TEST(HostMemory, ReadsThisHost) {
  const HostMemory m = read_host_memory_gib();
  EXPECT_GT(m.total, 0.0);
  EXPECT_GE(m.free, 0.0);
  // Each of the three values is rounded on its own, so used plus free need not equal the rounded
  // total exactly, and the tolerance allows for that.
  EXPECT_NEAR(m.used + m.free, m.total, 0.11);
}

}  // namespace
}  // namespace mrvn::engine_metrics
