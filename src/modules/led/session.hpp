// The process-wide LED state and the LED operations: locate, clear, an
// effect on one GPU and an effect batch across GPUs. Every operation is a
// blocking task that holds the LED session lock from start to end (lock
// order: session lock, LED state lock, worker state lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/required.hpp"
#include "module/worker_module.hpp"
#include "modules/led/durable.hpp"
#include "modules/led_report/led_report.hpp"
#include "rgb/discover.hpp"

namespace mrvn::led {

/// A GPU being located: the state to return to and its open controller.
struct ActiveLocate {
  rgb::Snapshot snapshot;
  std::optional<LedEffectRequest> preset;
  rgb::RgbControllerPtr controller;
};

struct LedSessionState {
  std::map<std::uint32_t, ActiveLocate> active_locates;
  std::map<std::uint32_t, LedEffectRequest> last_effects;
};

/// Starts a thread running `body`; throws std::system_error when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

/// The LED state shared by every `led` module instance, the start-up tasks
/// and the LED operations, for the life of the process.
struct LedSharedState {
  /// `locks`: those of the node manifest whose worker state keeps the
  /// durable effects (the process's one).
  LedSharedState(rgb::RgbHostPtr host_in, Required<manifest::ManifestLocks> locks);

  /// How the RGB layer reaches the machine.
  rgb::RgbHostPtr host;
  /// Held around every read and save of the durable effects.
  Required<manifest::ManifestLocks> manifest_locks;
  /// The LED state lock and what it guards.
  std::mutex state_mutex;
  LedSessionState state;
  /// Held by whoever drives LED hardware for a whole operation.
  std::mutex session_mutex;
  /// The latest detection report.
  std::mutex discovery_mutex;
  std::optional<led_report::LedDetectionReport> discovery;
  /// A detection started by the status is running.
  std::atomic<bool> discovery_running{false};
  /// The probe cache and the boards already reported.
  led_report::RgbDetectionState detection;
  /// How the effect batch starts its threads.
  ThreadStarter start_thread;
};

using LedSharedStatePtr = std::shared_ptr<LedSharedState>;

/// LED state over the real machine (the composition root builds the
/// process's one); MSI version 2 pauses wait on `clock`.
LedSharedStatePtr new_led_shared_state(Required<manifest::ManifestLocks> locks, Required<rt::Clock> clock);

/// One GPU of an effect operation.
struct LedTarget {
  std::uint32_t gpu_index = 0;
  LedIdentity identity;
};

using LedResult = std::expected<json::Value, module::ModuleError>;

/// The RGB error as a command error: no controller: unavailable; invalid
/// colour: bad payload (inner text); I2C and unsupported: failed (full text).
module::ModuleError led_error_from_rgb(const rgb::RgbError& e);

LedResult run_led_locate_task(LedSharedState& led, std::uint32_t gpu_index, const std::string& pci_address);
LedResult run_led_clear_task(LedSharedState& led, std::uint32_t gpu_index);
LedResult apply_led_effect_task(LedSharedState& led, const LedTarget& target, const LedEffectRequest& request,
                                const std::filesystem::path& manifest_path);
/// Per-GPU failures are reported inside the answer; the call fails only
/// when a thread cannot be started (after every started thread ended).
LedResult run_led_session_workers(LedSharedState& led, const std::vector<LedTarget>& targets,
                                  const LedEffectRequest& request, const std::filesystem::path& manifest_path);

/// With the session lock held: restores and removes the GPU's locate.
LedResult led_clear_locate(LedSharedState& led, std::uint32_t gpu_index);

}  // namespace mrvn::led
