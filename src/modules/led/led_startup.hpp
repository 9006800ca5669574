// Durable LED effects replayed at start, the default preset for cards that
// never received an effect, and the two detection tasks of the LED module.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gpu/gpu_records.hpp"
#include "lib/io_error.hpp"
#include "modules/led/durable.hpp"
#include "modules/led/session.hpp"

namespace mrvn::led {

using Inventory = std::vector<gpu::GpuInventoryEntry>;

struct DurableLedState {
  std::vector<DurableLedEffect> effects;
  /// "LED state entry {i}: {error}" per entry that cannot be used.
  std::vector<std::string> invalid;
};

/// Reads worker-state.json beside the manifest under the worker state lock
/// of `locks`; changes nothing. Blocking.
[[nodiscard]] IoResult<DurableLedState> read_durable_led_state(manifest::ManifestLocks& locks,
                                                               const std::filesystem::path& manifest_path);

/// Applies every durable effect to its GPU again; the number replayed, or
/// the read error's text. Blocking; takes only the LED state lock.
[[nodiscard]] std::expected<std::size_t, std::string> replay_durable_led_effects(
    LedSharedState& led, const Inventory& inventory, const std::filesystem::path& manifest_path);

/// Gives the default preset (and saves it) to the GPUs (all, or those in
/// `gpus`) that have no durable effect, no last effect and no locate.
/// Blocking; holds the session lock while it drives hardware and saves.
void apply_default_led_preset(LedSharedState& led, const Inventory& inventory,
                              const std::optional<std::vector<std::uint32_t>>& gpus,
                              const std::filesystem::path& manifest_path);

/// The inventory index of each controllable card, in report order (cards
/// without an inventory entry left out).
std::vector<std::uint32_t> controllable_gpu_indices(const std::vector<led_report::RgbControllerFacts>& controllable,
                                                    const Inventory& inventory);

/// The default preset for controllable cards without a last effect or a
/// locate.
void apply_preset_to_new_cards(LedSharedState& led, const Inventory& inventory,
                               const std::vector<led_report::RgbControllerFacts>& controllable,
                               const std::filesystem::path& manifest_path);

/// The refresh command's task: a new report, then the preset for new cards.
led_report::LedDetectionReport led_refresh_detection_task(LedSharedState& led, const Inventory& inventory,
                                              const std::filesystem::path& manifest_path);

/// The status's background task: as the refresh, then stores the report;
/// `discovery_running` is cleared however it ends.
void led_status_detection_task(const LedSharedStatePtr& led, const Inventory& inventory,
                               const std::filesystem::path& manifest_path);

/// The daemon's LED start-up: awaits the replay on the blocking pool, then
/// starts the default preset there without waiting for it.
boost::asio::awaitable<void> run_led_startup(LedSharedStatePtr led, Inventory inventory,
                                             std::filesystem::path manifest_path);

}  // namespace mrvn::led
