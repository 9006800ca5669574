// Clock and power profile, and the GPU writes.
#include "support/build_paths.hpp"
#include <gtest/gtest.h>

#include "gpu/nvml_gpu_backend.hpp"
#include "gpu/nvml_scenario.hpp"

namespace mrvn::gpu {
namespace {

using testing::Json;
using testing::NvmlScenarioTest;

// Fixture for the read-and-write paths: clock and power profile, clock locks, persistence mode,
// and power limits.
class NvmlWritesTest : public NvmlScenarioTest {};

TEST_F(NvmlWritesTest, ProfileReadsApplicationsClocks) {
  auto scenario = gpus(2);
  scenario["gpus"][0]["applications_clocks"] = {{"graphics", 1410}, {"memory", 1593}};
  scenario["gpus"][0]["nvlinks"] = Json::array({{{"state", 1}, {"remote_bus_id", scenario["gpus"][1]["bus_id"]}}});
  const auto backend = open(scenario);
  // The clock lock succeeds, yet the profile below reports the applications clocks (1410/1593)
  // instead of the locked 1000.
  ASSERT_TRUE(backend->lock_gpu_clocks(0, 1000, 1000));  // the applications clock wins

  ClockPowerProfile expected;
  expected.driverVersion = "550.54.15";
  expected.smClockLockedMhz = 1410;
  expected.memClockLockedMhz = 1593;
  expected.powerLimitW = 650.0;
  expected.powerMaxLimitW = 700.0;
  expected.smClockMaxMhz = 1980;
  expected.nvlinkPresent = true;
  // The driver version, limits, and maximum SM clock are read live; nvlinkPresent is true because
  // GPU 0 has one active link.
  EXPECT_EQ(backend->clock_power_profile(0), expected);

  // GPU 1 sees no NVLink of its own.
  const auto other = backend->clock_power_profile(1);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->nvlinkPresent);
  EXPECT_EQ(other->smClockLockedMhz, std::nullopt);
  // An index beyond the GPUs gives no profile at all.
  EXPECT_EQ(backend->clock_power_profile(9), std::nullopt);
}

TEST_F(NvmlWritesTest, ProfileUnreadableMembers) {
  auto scenario = gpus(1);
  scenario["errors"] = {{"nvmlSystemGetDriverVersion", 3}};
  scenario["gpus"][0]["errors"] = {{"nvmlDeviceGetEnforcedPowerLimit", 3},
                                   {"nvmlDeviceGetPowerManagementLimit", 3},
                                   {"nvmlDeviceGetPowerManagementLimitConstraints", 3},
                                   {"nvmlDeviceGetMaxClockInfo", 3}};
  const auto profile = open(scenario)->clock_power_profile(0);
  ASSERT_TRUE(profile);
  // When every member read fails, the profile still exists with all members at their defaults.
  EXPECT_EQ(*profile, ClockPowerProfile{});
}

TEST_F(NvmlWritesTest, LockedClockTableFeedsTheProfile) {
  const auto backend = open(gpus(2));
  struct Step {
    const char* name;
    std::function<GpuResult<void>()> write;
    std::optional<std::uint32_t> locked;
  };
  // Only a fixed lock (min equal to max, nonzero) records a locked clock; a range or a 0/0 lock
  // clears it, and reset clears it too. GPU 1 is never touched.
  const Step steps[] = {
      {"fixed lock", [&] { return backend->lock_gpu_clocks(0, 1200, 1200); }, 1200},
      {"range lock replaces it", [&] { return backend->lock_gpu_clocks(0, 0, 1500); }, std::nullopt},
      {"fixed again", [&] { return backend->lock_gpu_clocks(0, 900, 900); }, 900},
      {"zero is no lock", [&] { return backend->lock_gpu_clocks(0, 0, 0); }, std::nullopt},
      {"lock again", [&] { return backend->lock_gpu_clocks(0, 1200, 1200); }, 1200},
      {"reset", [&] { return backend->reset_gpu_clocks(0); }, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.write());
    EXPECT_EQ(backend->clock_power_profile(0)->smClockLockedMhz, step.locked);
    EXPECT_EQ(backend->clock_power_profile(1)->smClockLockedMhz, std::nullopt);
  }
  // Each write reaches the library as called, including the 0/0 lock, which is not turned into a
  // reset.
  EXPECT_EQ(recorded(), (std::vector<std::string>{
                            "nvmlDeviceSetGpuLockedClocks 0 1200 1200",
                            "nvmlDeviceSetGpuLockedClocks 0 0 1500",
                            "nvmlDeviceSetGpuLockedClocks 0 900 900",
                            "nvmlDeviceSetGpuLockedClocks 0 0 0",
                            "nvmlDeviceSetGpuLockedClocks 0 1200 1200",
                            "nvmlDeviceResetGpuLockedClocks 0",
                        }));
}

TEST_F(NvmlWritesTest, RefusedWritesLeaveTheTableAlone) {
  auto scenario = gpus(1);
  const auto backend = open(scenario);
  ASSERT_TRUE(backend->lock_gpu_clocks(0, 1200, 1200));

  // Error 4 on the lock is the permission text and 3 on the reset is not-supported; the empty
  // applications clocks object gives the second backend a different scenario.
  scenario["gpus"][0]["errors"] = {{"nvmlDeviceSetGpuLockedClocks", 4}, {"nvmlDeviceResetGpuLockedClocks", 3}};
  scenario["gpus"][0]["applications_clocks"] = Json::object();  // a new scenario text
  const auto refusing = open(scenario);
  ASSERT_TRUE(refusing->lock_gpu_clocks(0, 1300, 1300) ==
              std::unexpected(std::string("the current user does not have permission to perform this operation")));
  EXPECT_EQ(refusing->reset_gpu_clocks(0).error(), "the requested operation is not available on the target device");
  // A refused lock records nothing, and the table belongs to each backend: the new one has no lock
  // while the first still reports 1200.
  EXPECT_EQ(refusing->clock_power_profile(0)->smClockLockedMhz, std::nullopt);
  // The first backend's own lock is still known to it.
  EXPECT_EQ(backend->clock_power_profile(0)->smClockLockedMhz, 1200u);
  // Index 3 is outside the single GPU and fails with invalid-argument.
  EXPECT_EQ(refusing->lock_gpu_clocks(3, 1, 1).error(), "a supplied argument was invalid");
}

TEST_F(NvmlWritesTest, PersistenceMode) {
  auto scenario = gpus(2);
  scenario["gpus"][1]["errors"] = {{"nvmlDeviceSetPersistenceMode", 4}};
  const auto backend = open(scenario);
  ASSERT_TRUE(backend->set_persistence_mode(0, true));
  ASSERT_TRUE(backend->set_persistence_mode(0, false));
  EXPECT_EQ(backend->set_persistence_mode(1, true).error(),
            "the current user does not have permission to perform this operation");
  // The refused write on GPU 1 is not recorded, only GPU 0's two calls with flags 1 and 0.
  EXPECT_EQ(recorded(),
            (std::vector<std::string>{"nvmlDeviceSetPersistenceMode 0 1", "nvmlDeviceSetPersistenceMode 0 0"}));
}

TEST_F(NvmlWritesTest, PowerLimitReadBack) {
  struct Case {
    const char* name;
    Json constraints_mw;  // the card's range; null: unreadable
    std::optional<unsigned int> cap_mw;  // the card enforces at most this
    std::uint32_t watts;
    std::string written;
    std::optional<std::string> error;
  };
  // Watts are turned into milliwatts and clamped to the readable range before writing. The
  // enforced limit is then read back, and the write fails only when it falls short by more than 2
  // W. For example, 300 W against a 297,000 mW cap is 3 W short and fails, while a 297,500 mW
  // enforced limit is 2.5 W short, which rounds to 2 W and passes.
  const Case cases[] = {
      {"exact", {100'000, 700'000}, std::nullopt, 300, "300000", std::nullopt},
      {"held to a maximum of 699.95 W", {100'000, 699'950}, std::nullopt, 700, "699950", std::nullopt},
      {"raised to a minimum of 100.05 W", {100'050, 699'950}, std::nullopt, 100, "100050", std::nullopt},
      {"held to the maximum within 2 W", {100'000, 298'000}, std::nullopt, 300, "298000", std::nullopt},
      {"held to the maximum, 3 W short", {100'000, 297'000}, std::nullopt, 300, "297000",
       "write accepted but the card enforces 297 W, not 300 W"},
      {"enforced 2.5 W lower rounds to 2 W", {100'000, 700'000}, 297'500u, 300, "300000", std::nullopt},
      {"enforced 5 W lower", {100'000, 700'000}, 295'000u, 300, "300000",
       "write accepted but the card enforces 295 W, not 300 W"},
      {"overflow held to the maximum", {100'000, 700'000}, std::nullopt, 4'294'968, "700000",
       "write accepted but the card enforces 700 W, not 4294968 W"},
      {"unreadable range: overflow writes the maximum", nullptr, std::nullopt, 4'294'968, "4294967295", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scenario = gpus(1);
    if (c.constraints_mw.is_null()) {
      scenario["gpus"][0].erase("limit_constraints_mw");
    } else {
      scenario["gpus"][0]["limit_constraints_mw"] = c.constraints_mw;
    }
    if (c.cap_mw) scenario["gpus"][0]["enforced_cap_mw"] = *c.cap_mw;
    const auto backend = open(scenario);
    const auto result = backend->set_power_limit(0, c.watts);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
    EXPECT_EQ(recorded(), std::vector<std::string>{"nvmlDeviceSetPowerManagementLimit 0 " + c.written});
    // The call log is removed each round so that the next case records only its own write.
    std::filesystem::remove(dir_ / "calls");
  }
}

TEST_F(NvmlWritesTest, PowerLimitOutsideTheRangeIsRefusedByTheLibrary) {
  // When the range cannot be read the limit goes out as asked, and the
  // library refuses what the card cannot hold.
  auto scenario = gpus(1);
  scenario["gpus"][0]["limit_constraints_mw"] = {100'000, 699'950};
  scenario["gpus"][0]["errors"] = {{"nvmlDeviceGetPowerManagementLimitConstraints", 3}};
  // The unreadable range means 700 W goes out unclamped as 700,000 mW, above the card's 699,950
  // maximum, and the library refuses it.
  EXPECT_EQ(open(scenario)->set_power_limit(0, 700).error(), "a supplied argument was invalid");
  EXPECT_EQ(recorded(), std::vector<std::string>{"nvmlDeviceSetPowerManagementLimit 0 700000"});
}

TEST_F(NvmlWritesTest, PowerLimitReadBackFallsBackAndFails) {
  auto scenario = gpus(2);
  scenario["gpus"][0]["errors"] = {{"nvmlDeviceGetEnforcedPowerLimit", 3}};
  // GPU 0 reads back through the management limit, while on GPU 1 both read-backs fail, so the
  // write is accepted but still reported as an error.
  scenario["gpus"][1]["errors"] = {{"nvmlDeviceGetEnforcedPowerLimit", 3}, {"nvmlDeviceGetPowerManagementLimit", 4}};
  const auto backend = open(scenario);
  EXPECT_TRUE(backend->set_power_limit(0, 400));  // management limit reads 400 W
  EXPECT_EQ(backend->set_power_limit(1, 400).error(),
            "write accepted but the limit could not be read back: the current user does not have permission to "
            "perform this operation");
}

TEST_F(NvmlWritesTest, PowerLimitWriteRefused) {
  auto scenario = gpus(1);
  scenario["gpus"][0]["errors"] = {{"nvmlDeviceSetPowerManagementLimit", 2}};
  // Error code 2 is the invalid-argument text, and it is returned as is with no read-back
  // attempted.
  EXPECT_EQ(open(scenario)->set_power_limit(0, 300).error(), "a supplied argument was invalid");
}

TEST_F(NvmlWritesTest, MissingEntryPointFailsOnlyItsWrite) {
  // The partial fake library lacks some entry points but still initialises, so the backend stays
  // available.
  const auto backend = open(gpus(1), mrvn::build_paths::fake_nvml_partial_library);
  ASSERT_TRUE(backend->available());
  // A missing function fails only that write, with a message naming it; nothing is recorded in the
  // lock table.
  EXPECT_EQ(backend->lock_gpu_clocks(0, 1200, 1200).error(),
            "the NVML library has no function nvmlDeviceSetGpuLockedClocks");
  EXPECT_EQ(backend->clock_power_profile(0)->smClockLockedMhz, std::nullopt);
  // The reset entry point exists in the partial library, so it still succeeds, and inventory reads
  // work as normal.
  EXPECT_TRUE(backend->reset_gpu_clocks(0));
  const auto inventory = backend->inventory();
  ASSERT_TRUE(inventory) << inventory.error();
  EXPECT_EQ((*inventory)[0].vram_gb, 80.0);
}

}  // namespace
}  // namespace mrvn::gpu
