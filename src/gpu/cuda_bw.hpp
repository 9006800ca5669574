// The CUDA copy bandwidth test: host-to-device and device-to-host rates
// over PCIe with pinned host memory, and the link state under load.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/cuda_driver.hpp"
#include "gpu/gpu_backend.hpp"
#include "runtime/clock.hpp"

namespace mrvn::gpu {

/// One GPU to measure: its NVML index and its PCI address as NVML gives it.
struct BandwidthTarget {
  std::uint32_t index = 0;
  std::string pci_bus_id;
  friend bool operator==(const BandwidthTarget&, const BandwidthTarget&) = default;
};

/// The measurement of one GPU: both rates (GB/s, one decimal) or an error,
/// and the largest link generation and width seen under load.
struct BandwidthResult {
  std::uint32_t index = 0;
  std::optional<double> h2d_gbps;
  std::optional<double> d2h_gbps;
  std::optional<std::string> error;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> link_under_load;  // (generation, width)
  friend bool operator==(const BandwidthResult&, const BandwidthResult&) = default;
};

/// Bytes of each transfer buffer, and the copies of each direction.
inline constexpr std::size_t kBandwidthBufferBytes = 268'435'456;
inline constexpr int kBandwidthWarmupCopies = 3;
inline constexpr int kBandwidthTimedCopies = 20;

/// The comparison form of a PCI address: trimmed, lower case, the domain
/// cut or padded to four digits (00000000:65:00.0 → 0000:65:00.0).
std::string normalize_pci_bus_id(std::string_view bus_id);

/// What the test needs besides the backend: the driver library and the
/// monotonic time that times the copies (required once a target is timed).
struct BandwidthTestOptions {
  std::string library = kCudaLibrary;
  std::function<rt::TimePoint()> now;
};

/// Blocking: opens the driver, measures every target in order and closes
/// the driver again. One result per target, or the error text when the
/// driver cannot be used at all.
[[nodiscard]] std::expected<std::vector<BandwidthResult>, std::string> run_cuda_bandwidth_test(
    GpuBackendPtr backend, std::vector<BandwidthTarget> targets, const BandwidthTestOptions& options = {});

}  // namespace mrvn::gpu
