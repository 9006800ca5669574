// The host over the NVML stand-in and the GPU claim registry.
#include <gtest/gtest.h>

#include "gpu/nvml_scenario.hpp"
#include "modules/gpu_reintegration/logic.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/clock.hpp"

namespace mrvn::gpu_reintegration {
namespace {

using namespace std::chrono_literals;
using Json = gpu::testing::Json;

// Two scripted GPUs. GPU 0 reports 7 corrected and 2 uncorrected ECC errors, and GPU 1 is the MIG
// instance MIG-1 under GPU-parent. The host is built over a claim registry on a ManualClock.
class BackendHostTest : public gpu::testing::NvmlScenarioTest {
 protected:
  void SetUp() override {
    NvmlScenarioTest::SetUp();
    Json scenario = gpus(2);
    scenario["gpus"][1]["uuid"] = "MIG-1";
    scenario["gpus"][1]["mig_parent_uuid"] = "GPU-parent";
    scenario["gpus"][0]["ecc"] = {{"corrected", 7}, {"uncorrected", 2}};
    host_ = new_backend_reintegration_host(open(scenario), std::make_shared<xid_journal::XidJournal>(), claims_,
                                           std::make_shared<rt::RealClock>());
  }
  // Adds a claim on GPU index 0. It is active, or released the given duration before the manual
  // clock's current time.
  void enter(const std::string& name, std::optional<rt::Duration> released_ago) {
    auto guard = claims_->lock();
    gpu::GpuClaim claim{{0}, std::nullopt, gpu::GpuClaimKind::Docker};
    if (released_ago) claim.released_at = clock_->now() - *released_ago;
    guard.claims()[name] = claim;
  }
  // Time stands still between entering a claim and asking.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  gpu::GpuClaimRegistryPtr claims_ = std::make_shared<gpu::GpuClaimRegistry>(clock_);
  ReintegrationHostPtr host_;
};

TEST_F(BackendHostTest, WorkloadClaimsHoldTheGpuForSixtySecondsAfterRelease) {
  EXPECT_FALSE(host_->held_by_workload("GPU-0"));
  const std::vector<std::pair<std::optional<rt::Duration>, bool>> cases{
      {std::nullopt, true}, {59s, true}, {60s, true}, {61s, false}};
  for (const auto& [released_ago, held] : cases) {
    enter("engine-1", released_ago);
    EXPECT_EQ(host_->held_by_workload("gpu-0"), held);  // any letter case
  }
  claims_->lock().claims().clear();
  // A claim named like the burn-in's own claim does not count as a workload.
  enter("mrvn-reintegration-burn-in-GPU-0-4", std::nullopt);
  EXPECT_FALSE(host_->held_by_workload("GPU-0"));
}

TEST_F(BackendHostTest, ClaimsUnderTheirNameAndSkipMigInstances) {
  host_->set_claim("GPU-0", "mrvn-reintegration-torture-GPU-0-0", true);
  // The MIG instance's claim is skipped, leaving only GPU 0's entry.
  host_->set_claim("MIG-1", "mrvn-reintegration-torture-MIG-1-1", true);
  {
    auto guard = claims_->lock();
    ASSERT_EQ(guard.claims().size(), 1u);
    const auto& claim = guard.claims().at("mrvn-reintegration-torture-GPU-0-0");
    EXPECT_EQ(claim.gpu_indices, std::vector<std::uint32_t>{0});
    EXPECT_FALSE(claim.released_at);
  }
  EXPECT_FALSE(host_->held_by_workload("MIG-1"));
  // Our own claim never counts as a workload, and release stamps it.
  EXPECT_FALSE(host_->held_by_workload("GPU-0"));
  host_->set_claim("GPU-0", "mrvn-reintegration-torture-GPU-0-0", false);
  auto guard = claims_->lock();
  EXPECT_TRUE(guard.claims().at("mrvn-reintegration-torture-GPU-0-0").released_at);
}

TEST_F(BackendHostTest, GpuReadings) {
  const auto ecc = host_->memory_health("GPU-0");
  // Values come from the scenario; an unknown UUID gives a default snapshot.
  EXPECT_EQ(ecc, (EccSnapshot{7, 2, false}));
  EXPECT_EQ(host_->memory_health("GPU-unknown"), EccSnapshot{});
  EXPECT_EQ(host_->driver_version(), "550.54.15");
  EXPECT_TRUE(host_->compute_processes("GPU-0"));
  const auto before = host_->monotonic_now();
  // sleep and monotonic_now use the real clock, so at least 20 ms pass.
  host_->sleep(20ms);
  EXPECT_GE(host_->monotonic_now() - before, 20ms);
  EXPECT_GT(host_->now_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace mrvn::gpu_reintegration
