/*
 * Restores and seeds GPU LED effects. At startup it replays stored effects from worker state onto
 * the matching GPUs, then applies a default preset to cards that still have no effect and saves
 * those presets. Detection runs reuse the same preset path for newly found controllable cards. All
 * of this coordinates through LedSharedState: manifest_locks for worker state, session_mutex
 * around controller work, state_mutex for last_effects and active_locates, and the discovery
 * fields for the cached report. Replay records last_effects before the preset runs, so the preset
 * skips GPUs that replay already covered.
 */
#include "modules/led/led_startup.hpp"

#include <set>

#include "lib/log.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/manifest/worker_state.hpp"
#include "modules/pcie/pci_bdf.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::led {
namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::modules::led";
constexpr rgb::Rgb kPresetColor{0x00, 0x50, 0xFF};

// The default request for a controller, none when it offers none of the
// preset effects.
std::optional<LedEffectRequest> preset_request(std::span<const rgb::RgbEffectInfo> effects) {
  // Tries rainbow, static and direct in that order and takes the first one offered. Static and
  // direct are skipped when they accept no colors; rainbow is taken even then. The color list has
  // colorsMin copies of the preset color and at least one, so colorsMin 0 with colorsMax 4 gives
  // one color. Speed, brightness and direction are set only where the effect supports them.
  for (const std::string_view id : {"rainbow", "static", "direct"}) {
    const auto it = std::find_if(effects.begin(), effects.end(), [id](const auto& e) { return e.id == id; });
    if (it == effects.end()) continue;
    if (id != "rainbow" && it->colorsMax == 0) continue;
    LedEffectRequest r;
    r.effect = std::string(id);
    if (it->colorsMax > 0) r.colors.assign(std::max<std::size_t>(it->colorsMin, 1), kPresetColor);
    if (it->speed) r.speed = 50;
    if (it->brightness) r.brightness = 100;
    if (it->direction) r.direction = rgb::LedDirection::Right;
    return r;
  }
  return std::nullopt;
}

struct ReplayError {
  std::string text;
};

}  // namespace

// Each ledEffects entry that fails to read or validate is added to `invalid` with its position,
// for example "LED state entry 3: ...". Valid entries keep file order. Only a failure to load the
// file fails the whole call.
IoResult<DurableLedState> read_durable_led_state(manifest::ManifestLocks& locks,
                                               const std::filesystem::path& manifest_path) {
  auto state = manifest::load_worker_state_locked(locks, manifest::resolve_worker_state_path(manifest_path));
  if (!state) return std::unexpected(state.error());
  DurableLedState out;
  for (std::size_t i = 0; i < state->ledEffects.size(); ++i) {
    auto read = deserialize_persisted_led_effect(state->ledEffects[i]);
    std::string error;
    if (!read) {
      error = read.error();
    } else if (auto valid = validate_persisted_led_effect(*read)) {
      out.effects.push_back(std::move(*valid));
      // Skips the invalid-entry line below for an entry that is accepted.
      continue;
    } else {
      error = valid.error().to_string();
    }
    out.invalid.push_back("LED state entry " + std::to_string(i) + ": " + error);
  }
  return out;
}

std::expected<std::size_t, std::string> replay_durable_led_effects(LedSharedState& led, const Inventory& inventory,
                                                                   const std::filesystem::path& manifest_path) {
  auto durable = read_durable_led_state(*led.manifest_locks, manifest_path);
  if (!durable) return std::unexpected(durable.error().to_string());
  // Invalid entries are logged once and never counted as replayed.
  for (const auto& text : durable->invalid) log::warn(kTarget, "ignoring invalid durable LED state entry", {{"error", text}});
  std::size_t count = 0;
  for (const auto& effect : durable->effects) {
    // Each effect stops at its first failing step (GPU match, i2c access, request check, apply). A
    // failure is logged and the loop moves on to the next effect.
    auto outcome = [&]() -> std::expected<void, std::string> {
      auto gpu = match_persisted_led_effect_gpu(effect, inventory);
      if (!gpu) return std::unexpected(gpu.error());
      auto controller = rgb::check_gpu_i2c_access(*led.host, gpu->second);
      if (!controller) return std::unexpected(controller.error().to_string());
      auto checked = rgb::check_effect_request((*controller)->effects(), effect.request);
      if (!checked) return std::unexpected(checked.error().to_string());
      if (auto applied = (*controller)->apply_effect(*checked); !applied) {
        return std::unexpected(applied.error().to_string());
      }
      // last_effects is updated only after the controller has accepted the effect.
      std::lock_guard lock(led.state_mutex);
      led.state.last_effects.insert_or_assign(gpu->first, effect.request);
      return {};
    }();
    if (outcome) {
      ++count;
    } else {
      log::warn(kTarget, "could not replay durable LED effect",
                {{"gpu_uuid", effect.identity.gpuUuid}, {"pci_bdf", effect.identity.pciBdf},
                 {"error", outcome.error()}});
    }
  }
  return count;
}

// GPUs matched by a stored effect are excluded, and an optional allow-list narrows the rest. A GPU
// is skipped when it has no identity, no reachable controller, an active locate or last effect, or
// no preset. Only the presets actually applied are saved, all in one write.
void apply_default_led_preset(LedSharedState& led, const Inventory& inventory,
                              const std::optional<std::vector<std::uint32_t>>& gpus,
                              const std::filesystem::path& manifest_path) {
  auto durable = read_durable_led_state(*led.manifest_locks, manifest_path);
  if (!durable) {
    log::warn(kTarget, "could not read durable LED state; no default preset applied", {{"error", durable.error()}});
    return;
  }
  const auto with_effect = next_durable_led_effect_gpu(durable->effects, inventory);
  const auto candidates =
      select_led_inventory_gpus(inventory, std::set<std::uint32_t>(with_effect.begin(), with_effect.end()), gpus);
  if (candidates.empty()) return;
  // Held for the whole loop, which serialises these controller writes with every other holder of
  // session_mutex.
  std::lock_guard session(led.session_mutex);
  std::vector<DurableLedEffect> applied;
  for (const auto& gpu : candidates) {
    auto identity = led_identity_of_gpu(gpu);
    if (!identity) continue;
    auto controller = rgb::check_gpu_i2c_access(*led.host, identity->pciBdf);
    if (!controller) continue;
    {
      std::lock_guard lock(led.state_mutex);
      // The check comes after the i2c probe, so a locate or effect recorded in the meantime still
      // makes this GPU be skipped.
      if (led.state.active_locates.contains(gpu.index) || led.state.last_effects.contains(gpu.index)) continue;
    }
    auto request = preset_request((*controller)->effects());
    if (!request) continue;
    auto checked = rgb::check_effect_request((*controller)->effects(), *request);
    // A rejected request takes the same logging path as a failed apply.
    rgb::RgbResult<void> done = checked ? (*controller)->apply_effect(*checked)
                                        : rgb::RgbResult<void>(std::unexpected(checked.error()));
    if (!done) {
      log::warn(kTarget, "could not apply the default LED preset", {{"gpu_index", gpu.index}, {"error", done.error()}});
      continue;
    }
    {
      std::lock_guard lock(led.state_mutex);
      led.state.last_effects.insert_or_assign(gpu.index, *request);
    }
    applied.push_back({std::move(*identity), std::move(*request)});
  }
  if (applied.empty()) return;
  // A save failure is only logged; the effects stay applied and stay recorded in last_effects.
  if (auto saved = persist_led_effects(*led.manifest_locks, manifest_path, applied); !saved) {
    log::warn(kTarget, "default LED preset applied but could not be saved", {{"error", saved.error()}});
  } else {
    log::info(kTarget, "default LED preset applied to cards without one", {{"count", applied.size()}});
  }
}

// For each controllable card, takes the first inventory GPU whose parsed bus id equals the card's
// address. Cards with no match are dropped, and the order follows `controllable`.
std::vector<std::uint32_t> controllable_gpu_indices(const std::vector<led_report::RgbControllerFacts>& controllable,
                                                    const Inventory& inventory) {
  std::vector<std::uint32_t> out;
  for (const auto& card : controllable) {
    for (const auto& gpu : inventory) {
      if (!gpu.pci_bus_id) continue;
      if (pcie::parse_pci_bdf(*gpu.pci_bus_id) == card.pciBdf) {
        out.push_back(gpu.index);
        break;
      }
    }
  }
  return out;
}

void apply_preset_to_new_cards(LedSharedState& led, const Inventory& inventory,
                               const std::vector<led_report::RgbControllerFacts>& controllable,
                               const std::filesystem::path& manifest_path) {
  std::vector<std::uint32_t> fresh;
  {
    std::lock_guard lock(led.state_mutex);
    // The filtering happens under state_mutex, which is released before apply_default_led_preset
    // takes its own locks and checks both sets again.
    for (const auto index : controllable_gpu_indices(controllable, inventory)) {
      if (!led.state.last_effects.contains(index) && !led.state.active_locates.contains(index)) fresh.push_back(index);
    }
  }
  if (!fresh.empty()) apply_default_led_preset(led, inventory, fresh, manifest_path);
}

led_report::LedDetectionReport led_refresh_detection_task(LedSharedState& led, const Inventory& inventory,
                                              const std::filesystem::path& manifest_path) {
  // Detection runs first and presets are applied after it, each taking session_mutex separately.
  auto report = led_report::build_led_detection_report(*led.host, led.detection, led.session_mutex);
  apply_preset_to_new_cards(led, inventory, report.controllable, manifest_path);
  return report;
}

void led_status_detection_task(const LedSharedStatePtr& led, const Inventory& inventory,
                               const std::filesystem::path& manifest_path) {
  struct ClearRunning {
    LedSharedState* led;
    // Clears discovery_running on every exit, exceptions included, so a later status call can
    // start another detection.
    ~ClearRunning() { led->discovery_running.store(false); }
  } guard{led.get()};
  auto report = led_refresh_detection_task(*led, inventory, manifest_path);
  std::lock_guard lock(led->discovery_mutex);
  led->discovery = std::move(report);
}

boost::asio::awaitable<void> run_led_startup(LedSharedStatePtr led, Inventory inventory,
                                             std::filesystem::path manifest_path) {
  std::expected<std::size_t, std::string> replayed = std::unexpected(std::string());
  try {
    // An exception from the replay is logged and skips the default preset.
    auto op = rt::offload(
        [](LedSharedStatePtr state, Inventory gpus, std::filesystem::path path) {
          return replay_durable_led_effects(*state, gpus, path);
        },
        led, inventory, manifest_path);
    replayed = co_await std::move(op);
  } catch (const std::exception& e) {
    log::warn(kTarget, "durable LED replay task failed", {{"error", e.what()}});
    co_return;
  }
  // A failure to read worker state also skips the default preset.
  if (!replayed) {
    log::warn(kTarget, "could not read durable LED state; continuing without replay", {{"error", replayed.error()}});
    co_return;
  }
  log::info(kTarget, "durable LED effects replayed", {{"count", *replayed}});
  // The preset is submitted to the blocking pool without waiting for it. nullopt makes every
  // inventory GPU a candidate.
  rt::blocking_pool().submit([led, inventory = std::move(inventory), manifest_path = std::move(manifest_path)] {
    try {
      apply_default_led_preset(*led, inventory, std::nullopt, manifest_path);
    } catch (const std::exception& e) {
      log::warn(kTarget, "could not apply the default LED preset", {{"error", e.what()}});
    }
  });
}

}  // namespace mrvn::led
