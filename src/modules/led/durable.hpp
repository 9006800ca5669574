// Durable LED effects: the `ledEffects` entries of worker-state.json, bound
// to a GPU's UUID or to its PCI address, name and vendor (never its index).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gpu/gpu_records.hpp"
#include "json/value.hpp"
#include "lib/io_error.hpp"
#include "modules/manifest/manifest_locks.hpp"
#include "rgb/rgb_controller.hpp"

namespace mrvn::led {

using rgb::LedEffectRequest;

struct LedIdentity {
  std::string pciBdf;
  std::string gpuName;
  std::string vendor;
  std::optional<std::string> gpuUuid;
  friend bool operator==(const LedIdentity&, const LedIdentity&) = default;
};

struct DurableLedEffect {
  LedIdentity identity;
  LedEffectRequest request;
};

/// One `ledEffects` element as read.
struct PersistedLedEffect {
  std::optional<std::string> gpuUuid;
  std::string pciBdf;
  std::string gpuName;
  std::string vendor;
  std::string effect;
  std::vector<std::string> colors;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<rgb::LedDirection> direction;
};

/// Trimmed and lower-cased; an empty UUID is none. "LED identity requires a
/// PCI address, GPU name and vendor" (invalid input) when one is empty.
[[nodiscard]] IoResult<LedIdentity> build_led_identity(std::string_view pci_bdf, std::string_view gpu_name,
                                                       std::string_view vendor, std::optional<std::string_view> uuid);

/// Reads one entry; the text of the first problem otherwise (unknown key,
/// wrong type, out-of-range value).
[[nodiscard]] std::expected<PersistedLedEffect, std::string> deserialize_persisted_led_effect(const json::Value& v);

/// Checks an entry before replay (invalid-data errors).
[[nodiscard]] IoResult<DurableLedEffect> validate_persisted_led_effect(const PersistedLedEffect& entry);

/// The normalised identity and the JSON entry, keys in their fixed order.
[[nodiscard]] IoResult<std::pair<LedIdentity, json::Value>> serialize_persisted_led_effect(
    const DurableLedEffect& effect);

/// Adds "effect", then "colors" (six lowercase hex digits each, when any),
/// "speed", "brightness" and "direction" (each when set) to `o`.
void append_effect_request_json(const LedEffectRequest& request, json::Value& o);

/// Both have a UUID: equal UUIDs; otherwise equal PCI address, name and vendor.
bool same_led_identity(const LedIdentity& a, const LedIdentity& b);

/// Saves the effects into worker-state.json beside the manifest, replacing
/// the first readable entry of the same identity or appending. Under the
/// worker state lock of `locks`; the file is not rewritten when nothing
/// changed and its mode is already 0600.
[[nodiscard]] IoResult<void> persist_led_effects(manifest::ManifestLocks& locks,
                                                 const std::filesystem::path& manifest_path,
                                                 const std::vector<DurableLedEffect>& effects);

/// The UUID an inventory GPU's LED identity uses (a MIG instance: its
/// physical GPU), trimmed and lower-cased; none when missing or empty.
std::optional<std::string> led_gpu_uuid(const gpu::GpuInventoryEntry& gpu);

/// The LED identity of an inventory GPU; none without a usable PCI bus id.
std::optional<LedIdentity> led_identity_of_gpu(const gpu::GpuInventoryEntry& gpu);

/// The GPU a stored effect belongs to: (index, PCI address), or the error
/// text.
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::string>, std::string> match_persisted_led_effect_gpu(
    const DurableLedEffect& effect, const std::vector<gpu::GpuInventoryEntry>& inventory);

/// The indices of the GPUs the effects match (effects matching none left out).
std::vector<std::uint32_t> next_durable_led_effect_gpu(const std::vector<DurableLedEffect>& effects,
                                                       const std::vector<gpu::GpuInventoryEntry>& inventory);

/// Copies of the inventory entries not excluded and, with an allow-list,
/// in it.
std::vector<gpu::GpuInventoryEntry> select_led_inventory_gpus(const std::vector<gpu::GpuInventoryEntry>& inventory,
                                                              const std::set<std::uint32_t>& excluded,
                                                              const std::optional<std::vector<std::uint32_t>>& allow);

}  // namespace mrvn::led
