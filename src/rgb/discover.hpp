// Finding a GPU board's RGB controller: the GPU-owned I2C adapters in
// sysfs, the card's PCI ids, the board catalog and its candidates, opening
// one GPU's controller, and checking an effect request against a
// controller's effect list. Blocking; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rgb/controllers/common.hpp"
#include "rgb/rgb_controller.hpp"

namespace mrvn::rgb {

/// Where discovery meets the machine: the file system root under which
/// /sys lives, the directory of the i2c-N nodes, how a bus is opened and
/// how MSI version 2 controllers pause.
struct RgbHost {
  std::filesystem::path root = "/";
  std::filesystem::path dev_root = "/dev";
  /// Empty: `open_i2c_dev_node(bus, dev_root)`.
  std::function<RgbResult<I2cBusPtr>(std::uint32_t bus)> open_bus;
  /// Empty: `blocking_sleeper(clock)`.
  Sleeper sleep;
  /// The clock MSI version 2 pauses wait on.
  rt::ClockPtr clock;

  [[nodiscard]] RgbResult<I2cBusPtr> open(std::uint32_t bus) const;
};

using RgbHostPtr = std::shared_ptr<const RgbHost>;

/// An I2C adapter owned by a GPU: bus number and the GPU's PCI address in
/// sysfs form (0000:01:00.0).
struct GpuI2cAdapter {
  std::uint32_t bus = 0;
  std::string pci_address;
  friend bool operator==(const GpuI2cAdapter&, const GpuI2cAdapter&) = default;
};

struct GpuPciIds {
  std::optional<std::uint16_t> subsystem_vendor;
  std::optional<std::uint16_t> subsystem_device;
  std::optional<std::uint16_t> vendor;
  std::optional<std::uint16_t> device;
  friend bool operator==(const GpuPciIds&, const GpuPciIds&) = default;
};

struct RgbCatalogRow {
  std::string_view description;
  std::uint32_t zones;
  std::uint16_t subsystem_vendor;
  /// 0: any board of the subsystem vendor.
  std::uint16_t subsystem_device;
  std::uint8_t address;
  RgbControllerKind kind;
  bool validated;
};

/// The board catalog, in candidate order.
std::span<const RgbCatalogRow> rgb_board_catalog();

/// The GPU adapters in directory listing order; unreadable or foreign
/// entries are skipped silently.
std::vector<GpuI2cAdapter> list_gpu_i2c_adapters(const RgbHost& host);

std::optional<std::uint16_t> read_pci_vendor_id(const RgbHost& host, std::string_view pci_address);
GpuPciIds read_gpu_pci_ids(const RgbHost& host, std::string_view pci_address);

/// A sysfs id file's text: trimmed, one leading "0x" removed, hexadecimal.
std::optional<std::uint16_t> parse_pci_id(std::string_view text);

/// The card's ordered candidates: catalogue matches, then the fallback
/// kinds not yet listed. Never empty.
std::vector<RgbCandidate> probe_rgb_catalog(const GpuPciIds& ids);

/// The open controller of the GPU at `pci_address` (sysfs form, compared
/// byte for byte), or a no-controllable-controller error with the reason.
[[nodiscard]] RgbResult<RgbControllerPtr> check_gpu_i2c_access(const RgbHost& host, std::string_view pci_address);

/// The request checked against a controller's effect list (unsupported
/// errors otherwise).
[[nodiscard]] RgbResult<CheckedEffect> check_effect_request(std::span<const RgbEffectInfo> effects,
                                                            const LedEffectRequest& request);

}  // namespace mrvn::rgb
