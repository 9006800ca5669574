// NvmlGpuBackend: the GpuBackend over the NVIDIA Management Library, loaded
// at run time so that a node without the driver still runs the worker.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "gpu/gpu_backend.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::gpu {

class NvmlLibrary;

/// The name the backend's NVML instance is opened under.
inline constexpr std::string_view kNvmlLibraryName = "libnvidia-ml.so.1";

/// The clock locks this process applied: GPU index → (min MHz, max MHz).
using LockedClockTable = std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>;

/// The backend's second NVML instance, used for the version-2 memory query:
/// opened on the first memory query and kept as long as the backend.
class MemoryQueryNvml {
 public:
  MemoryQueryNvml();
  ~MemoryQueryNvml();
  MemoryQueryNvml(const MemoryQueryNvml&) = delete;
  MemoryQueryNvml& operator=(const MemoryQueryNvml&) = delete;

  /// The instance, or null when no library offers the query.
  const NvmlLibrary* get() const;

 private:
  mutable std::once_flag loaded_;
  mutable std::unique_ptr<NvmlLibrary> lib_;
};

class NvmlGpuBackend final : public GpuBackend {
 public:
  /// Opens `library` and initialises NVML. On failure the backend is still
  /// built and keeps "NVML init failed: {cause}" as its answer.
  static std::shared_ptr<NvmlGpuBackend> open(const std::string& library = std::string(kNvmlLibraryName));
  /// A backend without NVML answering `init_error` ("NVML unavailable"
  /// when empty).
  static std::shared_ptr<NvmlGpuBackend> unavailable(std::string init_error);

  ~NvmlGpuBackend() override;
  NvmlGpuBackend(const NvmlGpuBackend&) = delete;
  NvmlGpuBackend& operator=(const NvmlGpuBackend&) = delete;

  /// Whether NVML was initialised.
  bool available() const { return nvml_ != nullptr; }

  std::string_view name() const override { return "nvidia"; }
  [[nodiscard]] GpuResult<std::uint32_t> gpu_count() const override;
  std::optional<std::string> driver_version() const override;
  [[nodiscard]] GpuResult<std::vector<GpuSample>> sample_gpus() const override;
  [[nodiscard]] GpuResult<std::vector<GpuInventoryEntry>> inventory() const override;
  [[nodiscard]] GpuResult<std::vector<ThrottleSample>> throttle_state(
      const std::vector<std::uint32_t>& indices) const override;
  [[nodiscard]] GpuResult<std::vector<GpuHealthSample>> memory_health(
      const std::vector<std::uint32_t>& indices) const override;
  [[nodiscard]] GpuResult<std::vector<std::uint32_t>> compute_processes(std::string_view gpu_uuid) const override;
  [[nodiscard]] GpuResult<ThermalSample> thermal_sample(std::string_view gpu_uuid) const override;
  [[nodiscard]] GpuResult<std::vector<GpuDetails>> gpu_details() const override;
  std::optional<ClockPowerProfile> clock_power_profile(std::uint32_t index) const override;
  std::optional<PcieLinkState> pcie_link(std::uint32_t index) const override;
  [[nodiscard]] GpuResult<void> set_persistence_mode(std::uint32_t index, bool enabled) const override;
  [[nodiscard]] GpuResult<void> lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                                std::uint32_t max_mhz) const override;
  [[nodiscard]] GpuResult<void> reset_gpu_clocks(std::uint32_t index) const override;
  [[nodiscard]] GpuResult<void> set_power_limit(std::uint32_t index, std::uint32_t watts) const override;

 private:
  friend std::expected<GpuBackendPtr, std::string> new_nvml_gpu_backend();
  NvmlGpuBackend(std::unique_ptr<NvmlLibrary> nvml, std::optional<std::string> init_error);

  std::string unavailable_text() const;

  std::unique_ptr<NvmlLibrary> nvml_;
  std::optional<std::string> init_error_;
  mutable rt::PoisonableMutex<LockedClockTable> locked_clocks_;
  MemoryQueryNvml memory_query_;
};

/// Opens NVML and initialises it, or gives the cause why it cannot.
[[nodiscard]] std::expected<GpuBackendPtr, std::string> new_nvml_gpu_backend();

/// A backend without NVML: every operation answers `init_error` (or
/// "NVML unavailable" when empty); optional answers are absent.
GpuBackendPtr new_unavailable_gpu_backend(std::string init_error);

}  // namespace mrvn::gpu
