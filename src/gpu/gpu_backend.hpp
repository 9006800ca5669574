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

namespace mrvn::gpu {

/// One GPU (or MIG device) as reported in worker:gpu_inventory.
struct GpuInventoryEntry {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> pci_bus_id;
  std::optional<std::string> gpu_uuid;
  std::optional<std::string> gpu_uuid_kind;  // "physical" or "mig"
  std::optional<std::string> parent_gpu_uuid;
  double vram_gb = 0.0;
  std::optional<std::vector<std::uint32_t>> nvlink_peers;
  std::string vendor;
  std::optional<std::string> compute_capability;
  std::optional<std::uint32_t> clock_max_mhz;
  std::optional<double> power_max_limit_w;
};

class GpuBackend {
 public:
  virtual ~GpuBackend() = default;

  /// "nvidia".
  virtual std::string_view name() const = 0;
  /// Number of GPUs, or the error text ("NVML unavailable" or the stored
  /// init error).
  virtual std::expected<std::uint32_t, std::string> gpu_count() const = 0;
  /// Driver version, absent when NVML is unavailable or the query fails.
  virtual std::optional<std::string> driver_version() const = 0;
  /// Every GPU, or an error text.
  virtual std::expected<std::vector<GpuInventoryEntry>, std::string> inventory() const = 0;
};

using GpuBackendPtr = std::shared_ptr<const GpuBackend>;

}  // namespace mrvn::gpu
