// Advanced Error Reporting counters that Linux keeps per PCI device, read
// for the node's GPUs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "gpu/gpu_backend.hpp"
#include "json/value.hpp"

namespace mrvn::pcie {

/// Where sysfs lists PCI devices by address.
inline constexpr std::string_view kPciDevicesRoot = "/sys/bus/pci/devices";

/// The sums of the AER counters over some GPUs; each at most 4294967295.
struct AerTotals {
  std::optional<std::uint32_t> correctable;
  std::optional<std::uint32_t> nonfatal;
  std::optional<std::uint32_t> fatal;
  friend bool operator==(const AerTotals&, const AerTotals&) = default;
};

/// One counter file (aer_dev_correctable, aer_dev_nonfatal, aer_dev_fatal):
/// {"available": false} when it cannot be read as text, else
/// {"available": true, "total": sum, "details": {name: value, non-zero only}}.
json::Value read_aer_counter_file(const std::filesystem::path& file);

/// {"available": true, "gpus": [...]}: per GPU of the backend's inventory
/// its sysfs address ("bdf"), whether `devices_root`/{bdf} exists and its
/// three counter files. Never fails; reads sysfs afresh on every call.
json::Value pcie_aer_report(const gpu::GpuBackend& backend,
                            const std::filesystem::path& devices_root = kPciDevicesRoot);

/// The AER totals of the GPUs in `indices` (all when empty) that exist in
/// sysfs; none when no counter could be summed.
std::optional<AerTotals> sum_pcie_aer_counters(const gpu::GpuBackend& backend, std::span<const std::uint32_t> indices,
                                               const std::filesystem::path& devices_root = kPciDevicesRoot);

}  // namespace mrvn::pcie
