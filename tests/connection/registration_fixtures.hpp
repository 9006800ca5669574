// Helpers of the registration tests: a GPU backend with fixed answers and
// environment variables set for one test.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gpu/gpu_backend.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::testing {

/// Answers gpu_count, driver_version and inventory from its members; every
/// other operation fails.
class FixedGpuBackend : public gpu::GpuBackend {
 public:
  gpu::GpuResult<std::uint32_t> count = 0;
  std::optional<std::string> driver;
  gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> entries = std::vector<gpu::GpuInventoryEntry>{};

  std::string_view name() const override { return "nvidia"; }
  gpu::GpuResult<std::uint32_t> gpu_count() const override { return count; }
  std::optional<std::string> driver_version() const override { return driver; }
  gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory() const override { return entries; }

  gpu::GpuResult<std::vector<gpu::GpuSample>> sample_gpus() const override { return fail(); }
  gpu::GpuResult<std::vector<gpu::ThrottleSample>> throttle_state(const std::vector<std::uint32_t>&) const override {
    return fail();
  }
  gpu::GpuResult<std::vector<gpu::GpuHealthSample>> memory_health(const std::vector<std::uint32_t>&) const override {
    return fail();
  }
  gpu::GpuResult<std::vector<std::uint32_t>> compute_processes(std::string_view) const override { return fail(); }
  gpu::GpuResult<gpu::ThermalSample> thermal_sample(std::string_view) const override { return fail(); }
  gpu::GpuResult<std::vector<gpu::GpuDetails>> gpu_details() const override { return fail(); }
  std::optional<gpu::ClockPowerProfile> clock_power_profile(std::uint32_t) const override { return std::nullopt; }
  std::optional<gpu::PcieLinkState> pcie_link(std::uint32_t) const override { return std::nullopt; }
  gpu::GpuResult<void> set_persistence_mode(std::uint32_t, bool) const override { return fail(); }
  gpu::GpuResult<void> lock_gpu_clocks(std::uint32_t, std::uint32_t, std::uint32_t) const override { return fail(); }
  gpu::GpuResult<void> reset_gpu_clocks(std::uint32_t) const override { return fail(); }
  gpu::GpuResult<void> set_power_limit(std::uint32_t, std::uint32_t) const override { return fail(); }

 private:
  static std::unexpected<std::string> fail() { return std::unexpected<std::string>("NVML unavailable"); }
};

using ScopedEnv = test::ScopedEnv;

}  // namespace mrvn::testing
