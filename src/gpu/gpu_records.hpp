// The records the GPU backend reports, and the unit conversions they share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mrvn::gpu {

/// Memory figures of one GPU, in bytes.
struct GpuMemoryInfo {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  friend bool operator==(const GpuMemoryInfo&, const GpuMemoryInfo&) = default;
};

/// Live figures of one GPU (memory in MiB, watts unrounded).
struct GpuSample {
  std::uint32_t index = 0;
  std::string name;
  std::uint64_t vram_total = 0;
  std::uint64_t vram_used = 0;
  std::uint64_t vram_free = 0;
  double utilization = 0.0;
  double utilization_memory = 0.0;
  double temperature = 0.0;
  double power_draw = 0.0;
  double power_limit = 0.0;
  std::optional<std::uint32_t> clock_sm_mhz;
  bool ours = false;
  std::optional<std::vector<std::string>> throttle_reasons;
  std::optional<std::uint64_t> throttle_at;  // Unix milliseconds
  friend bool operator==(const GpuSample&, const GpuSample&) = default;
};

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
  friend bool operator==(const GpuInventoryEntry&, const GpuInventoryEntry&) = default;
};

/// A throttle-reason bit and its reported name.
struct ThrottleReason {
  std::uint64_t bit;
  std::string_view name;
};

/// The reported throttle reasons, in report order; other bits are ignored.
inline constexpr std::array<ThrottleReason, 8> kThrottleReasons{{
    {0x2, "applications_clocks_setting"},
    {0x4, "sw_power_cap"},
    {0x10, "sync_boost"},
    {0x100, "display_clock_setting"},
    {0x8, "hw_slowdown"},
    {0x20, "sw_thermal_slowdown"},
    {0x40, "hw_thermal_slowdown"},
    {0x80, "hw_power_brake"},
}};

struct ThrottleSample {
  std::uint32_t index = 0;
  std::vector<std::string> reasons;
  std::optional<std::uint32_t> sm_clock_mhz;
  std::uint64_t sampled_at_ms = 0;
  friend bool operator==(const ThrottleSample&, const ThrottleSample&) = default;
};

struct GpuHealthSample {
  std::uint32_t gpuIndex = 0;
  std::uint64_t sampledAt = 0;  // Unix milliseconds
  std::optional<std::uint64_t> eccCorrectedAggregate;
  std::optional<std::uint64_t> eccUncorrectedAggregate;
  std::optional<std::uint32_t> retiredPagesSingleBit;
  std::optional<std::uint32_t> retiredPagesDoubleBit;
  std::optional<bool> retiredPagesPending;
  std::optional<std::uint32_t> pcieReplayCounter;
  friend bool operator==(const GpuHealthSample&, const GpuHealthSample&) = default;
};

struct ThermalSample {
  std::optional<double> memory_temp_c;
  double core_temp_c = 0.0;
  double power_w = 0.0;
  std::uint64_t throttle_reasons = 0;  // raw bit mask
  friend bool operator==(const ThermalSample&, const ThermalSample&) = default;
};

struct PcieLinkState {
  std::uint32_t generation = 0;
  std::uint32_t width = 0;
  friend bool operator==(const PcieLinkState&, const PcieLinkState&) = default;
};

/// The full record of one GPU behind cmd:gpu_details; unreadable members
/// hold 0, 0.0, empty text or (fan speed) nothing.
struct GpuDetails {
  std::uint32_t index = 0;
  std::string name;
  std::string pci_bus_id;
  std::string serial;
  std::uint64_t vram_total = 0;
  std::uint64_t vram_used = 0;
  std::uint64_t vram_free = 0;
  double vram_physical_gb = 0.0;
  std::uint32_t utilization = 0;
  std::uint32_t temperature = 0;
  double power_draw = 0.0;
  double power_limit = 0.0;
  double power_max_limit = 0.0;
  std::uint32_t clock_graphics_mhz = 0;
  std::uint32_t clock_graphics_max_mhz = 0;
  std::uint32_t clock_memory_mhz = 0;
  std::uint32_t clock_memory_max_mhz = 0;
  std::string compute_capability;
  std::string pcie_gen;
  std::string pcie_gen_max;
  std::string pcie_width;
  std::string pcie_width_max;
  std::optional<std::uint32_t> fan_speed;
  double power_min_limit = 0.0;
  std::vector<std::uint32_t> interconnect_peers;
  friend bool operator==(const GpuDetails&, const GpuDetails&) = default;
};

/// The clock and power state a benchmark records with its result.
struct ClockPowerProfile {
  std::string driverVersion;
  std::optional<std::uint32_t> smClockLockedMhz;
  std::optional<std::uint32_t> memClockLockedMhz;
  double powerLimitW = 0.0;
  double powerMaxLimitW = 0.0;
  std::uint32_t smClockMaxMhz = 0;
  bool nvlinkPresent = false;
  friend bool operator==(const ClockPowerProfile&, const ClockPowerProfile&) = default;
};

/// The nominal memory sizes a GPU's usable memory is rounded to, in GiB.
inline constexpr std::array<std::uint32_t, 20> kNominalMemorySizesGib{2,  3,  4,  6,  8,  10, 11, 12,  16,  20,
                                                                      24, 32, 40, 48, 64, 80, 96, 128, 192, 256};

/// Bytes to MiB, rounded down.
constexpr std::uint64_t bytes_to_mib(std::uint64_t bytes) { return bytes / 1'048'576; }

/// Bytes to GiB rounded to one decimal, halves away from zero.
double vram_gb(std::uint64_t total_bytes);

/// Milliwatts to watts in 0.1 W steps, halves away from zero.
double milliwatts_to_tenths(std::uint64_t milliwatts);

/// The nominal size (GiB) nearest to `total_mib`; ties keep the smaller.
double nominal_memory_gib(std::uint64_t total_mib);

/// The names of the reported reasons set in `mask`, in report order.
std::vector<std::string> throttle_reason_names(std::uint64_t mask);

}  // namespace mrvn::gpu
