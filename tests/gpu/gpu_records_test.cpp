/*
 * Tests the GPU record helpers that turn bytes into GB, milliwatts into watts, usable memory into
 * a nominal card size, and a throttle-reason bitmask into names.
 */
#include "gpu/gpu_records.hpp"

#include <gtest/gtest.h>

namespace mrvn::gpu {
namespace {

TEST(GpuRecords, VramGbRoundsToOneDecimal) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    double gb;
  };
  // GB here means GiB: 85'899'345'920 bytes is 80 × 2^30, and 1.25 rounds up to 1.3 rather than to
  // the even 1.2.
  const Case cases[] = {
      {"80 GiB", 85'899'345'920ull, 80.0},
      {"23.99 GiB rounds up", 25'757'220'864ull, 24.0},
      {"half rounds away from zero", 1'342'177'280ull /* 1.25 GiB */, 1.3},
      {"zero", 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(vram_gb(c.bytes), c.gb);
  }
}

TEST(GpuRecords, MilliwattsToTenthsRoundsHalvesAway) {
  struct Case {
    const char* name;
    std::uint64_t mw;
    double w;
  };
  // 299'950 mW is 299.95 W, which rounds up to 300.0; 150 mW is 0.15 W, which rounds to 0.2.
  const Case cases[] = {
      {"whole", 300'000, 300.0}, {"just below", 299'949, 299.9}, {"half", 299'950, 300.0}, {"small half", 150, 0.2},
      {"zero", 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(milliwatts_to_tenths(c.mw), c.w);
  }
}

TEST(GpuRecords, NominalMemorySize) {
  struct Case {
    const char* name;
    std::uint64_t mib;
    double gib;
  };
  // Picks the nearest nominal size from a table. On a tie the smaller size wins: 14 GiB gives 12.
  // Sizes below or above the table clamp to its ends, 2 and 256.
  const Case cases[] = {
      {"exact 80", 81'920, 80.0},
      {"usable below nominal", 79'647, 80.0},
      {"tie keeps the smaller", 14 * 1024, 12.0},
      {"below the table", 1024, 2.0},
      {"above the table", 300 * 1024, 256.0},
      {"11 GiB card", 11'264, 11.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(nominal_memory_gib(c.mib), c.gib);
  }
}

TEST(GpuRecords, ThrottleReasonNamesInReportOrder) {
  struct Case {
    const char* name;
    std::uint64_t mask;
    std::vector<std::string> names;
  };
  // Bit 0x1 and bits outside 0x1FF give no names. Each of the eight bits 0x2 to 0x100 gives one
  // name, listed in a fixed report order.
  const Case cases[] = {
      {"display before hw slowdown", 0x10C, {"sw_power_cap", "display_clock_setting", "hw_slowdown"}},
      {"idle bit alone", 0x1, {}},
      {"unknown bits ignored", 0x1000 | 0x200 | 0x1, {}},
      {"all",
       0x1FF,
       {"applications_clocks_setting", "sw_power_cap", "sync_boost", "display_clock_setting", "hw_slowdown",
        "sw_thermal_slowdown", "hw_thermal_slowdown", "hw_power_brake"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(throttle_reason_names(c.mask), c.names);
  }
}

}  // namespace
}  // namespace mrvn::gpu
