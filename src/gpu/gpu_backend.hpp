// GpuBackend: the node's one GPU interface, built once at daemon start and
// shared by every module.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_records.hpp"

namespace mrvn::gpu {

/// A GPU operation's result; the error is the text callers report.
template <class T>
using GpuResult = std::expected<T, std::string>;

/// GPU indices are NVML device indices, 0-based. Operations run their
/// driver calls synchronously on the caller's thread and may stall on a
/// failing GPU: async callers run them on the blocking pool. Thread-safe.
class GpuBackend {
 public:
  virtual ~GpuBackend() = default;

  /// "nvidia".
  virtual std::string_view name() const = 0;
  /// Number of GPUs, or the error text ("NVML unavailable" or the stored
  /// init error).
  [[nodiscard]] virtual GpuResult<std::uint32_t> gpu_count() const = 0;
  /// Driver version, absent when NVML is unavailable or the query fails.
  virtual std::optional<std::string> driver_version() const = 0;
  /// One sample per GPU, in index order.
  [[nodiscard]] virtual GpuResult<std::vector<GpuSample>> sample_gpus() const = 0;
  /// Every GPU, in index order.
  [[nodiscard]] virtual GpuResult<std::vector<GpuInventoryEntry>> inventory() const = 0;
  /// Throttle state of the given GPUs, in request order.
  [[nodiscard]] virtual GpuResult<std::vector<ThrottleSample>> throttle_state(
      const std::vector<std::uint32_t>& indices) const = 0;
  /// ECC, retired-page and PCIe-replay counters of the given GPUs, in
  /// request order.
  [[nodiscard]] virtual GpuResult<std::vector<GpuHealthSample>> memory_health(
      const std::vector<std::uint32_t>& indices) const = 0;
  /// Process ids of the compute processes on the GPU with this UUID.
  [[nodiscard]] virtual GpuResult<std::vector<std::uint32_t>> compute_processes(std::string_view gpu_uuid) const = 0;
  /// Temperatures, power and raw throttle mask of the GPU with this UUID.
  [[nodiscard]] virtual GpuResult<ThermalSample> thermal_sample(std::string_view gpu_uuid) const = 0;
  /// The full record of every GPU, in index order.
  [[nodiscard]] virtual GpuResult<std::vector<GpuDetails>> gpu_details() const = 0;
  /// Clock and power state of one GPU; absent without NVML or device.
  virtual std::optional<ClockPowerProfile> clock_power_profile(std::uint32_t index) const = 0;
  /// Current PCIe link; absent when any query fails.
  virtual std::optional<PcieLinkState> pcie_link(std::uint32_t index) const = 0;
  [[nodiscard]] virtual GpuResult<void> set_persistence_mode(std::uint32_t index, bool enabled) const = 0;
  /// Locks the GPU clock to [min_mhz, max_mhz] and remembers the lock.
  [[nodiscard]] virtual GpuResult<void> lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                                        std::uint32_t max_mhz) const = 0;
  /// Releases a clock lock and forgets it.
  [[nodiscard]] virtual GpuResult<void> reset_gpu_clocks(std::uint32_t index) const = 0;
  /// Writes the power limit and checks that the card enforces it (±2 W).
  [[nodiscard]] virtual GpuResult<void> set_power_limit(std::uint32_t index, std::uint32_t watts) const = 0;
};

using GpuBackendPtr = std::shared_ptr<const GpuBackend>;

}  // namespace mrvn::gpu
