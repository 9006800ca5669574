/*
 * Runs the LED operations on LedSharedState: locate snapshots a GPU and lights it in a fixed
 * colour, clear puts back the remembered last effect or the snapshot, a single effect is applied
 * and then saved, and a batch prepares every GPU on its own thread before releasing all effect
 * threads together through a gate. Each public task takes session_mutex for its whole run and
 * takes state_mutex only around reads and writes of the locate and last-effect maps. A locate
 * entry keeps its open controller, so a later clear drives the same controller object that made
 * the snapshot.
 */
#include "modules/led/session.hpp"

#include <condition_variable>
#include <exception>
#include <system_error>

#include "lib/log.hpp"
#include "rgb/color.hpp"

namespace mrvn::led {
namespace {

using module::ModuleError;

constexpr std::string_view kTarget = "gpu_morvane_worker::modules::led";
constexpr rgb::Rgb kLocateColor{0xCC, 0xCC, 0xCC};

// Clearing a GPU that has no locate still succeeds; the note is what tells the caller nothing was
// restored.
json::Value clear_answer(std::uint32_t gpu, bool located) {
  json::Value o = json::Value::object();
  o["ok"] = true;
  o["gpuIndex"] = gpu;
  o["intent"] = "clear";
  if (!located) o["note"] = "no active locate";
  return o;
}

// Colour, brightness and animation in this answer are fixed values of the answer, not read back
// from the controller.
json::Value led_locate_result(std::uint32_t gpu, const rgb::RgbController& c, bool preset_known) {
  json::Value o = json::Value::object();
  o["ok"] = true;
  o["gpuIndex"] = gpu;
  o["intent"] = "locate";
  o["vendor"] = std::string(c.vendor());
  o["chip"] = std::string(c.chip());
  o["zones"] = c.zones();
  o["restoreCapability"] = std::string(c.restore_capability());
  o["restorePresetKnown"] = preset_known;
  o["color"] = rgb::format_rgb_hex(kLocateColor);
  o["brightness"] = 80;
  o["animation"] = "static";
  return o;
}

// Ends every locate but `gpu`; the first failure is returned.
std::optional<ModuleError> end_other_led_locates(LedSharedState& led, std::uint32_t gpu) {
  // The indices are copied out and state_mutex is released before clearing, because
  // led_clear_locate locks state_mutex itself and std::mutex is not recursive.
  std::vector<std::uint32_t> others;
  {
    std::lock_guard lock(led.state_mutex);
    for (const auto& [index, entry] : led.state.active_locates) {
      if (index != gpu) others.push_back(index);
    }
  }
  // Stops at the first failed clear: locates cleared before it are gone, the failing one and any
  // later ones stay active.
  for (const auto index : others) {
    if (auto r = led_clear_locate(led, index); !r) return r.error();
  }
  return std::nullopt;
}

// Refuses a GPU under locate so that an effect cannot overwrite the locate colour; the controller
// is then opened outside state_mutex.
std::expected<rgb::RgbControllerPtr, ModuleError> prepare_led_gpu(LedSharedState& led, std::uint32_t gpu,
                                                                  const std::string& pci_address) {
  {
    std::lock_guard lock(led.state_mutex);
    if (led.state.active_locates.contains(gpu)) {
      return std::unexpected(ModuleError::failed("GPU " + std::to_string(gpu) +
                                                 " is being located; clear locate before applying an effect"));
    }
  }
  auto controller = rgb::check_gpu_i2c_access(*led.host, pci_address);
  if (!controller) return std::unexpected(led_error_from_rgb(controller.error()));
  return std::move(*controller);
}

LedResult apply_led_effect_on_gpu(LedSharedState& led, std::uint32_t gpu, rgb::RgbController& controller,
                                  const LedEffectRequest& request) {
  // The request is checked against the controller's own effect list before any hardware write, and
  // last_effects changes only after the apply succeeds, so a failed apply leaves the previous last
  // effect as the preset a locate would restore.
  auto checked = rgb::check_effect_request(controller.effects(), request);
  if (!checked) return std::unexpected(led_error_from_rgb(checked.error()));
  if (auto applied = controller.apply_effect(*checked); !applied) {
    return std::unexpected(led_error_from_rgb(applied.error()));
  }
  {
    std::lock_guard lock(led.state_mutex);
    led.state.last_effects.insert_or_assign(gpu, request);
  }
  json::Value o = json::Value::object();
  o["ok"] = true;
  o["gpuIndex"] = gpu;
  o["intent"] = "effect";
  o["effect"] = request.effect;
  o["vendor"] = std::string(controller.vendor());
  o["chip"] = std::string(controller.chip());
  return o;
}

// A null gpuIndex marks an effect thread that ended without writing its result; such entries are
// later excluded from what gets saved.
json::Value failed_result(std::optional<std::uint32_t> gpu, const std::string& error) {
  json::Value o = json::Value::object();
  o["gpuIndex"] = gpu ? json::Value(*gpu) : json::Value(nullptr);
  o["ok"] = false;
  o["error"] = error;
  return o;
}

// Holds the effect threads until all of them started (or the batch is
// abandoned because one could not start).
class StartGate {
 public:
  // Sets the outcome once for every thread: notify_all wakes those already waiting, and threads
  // that reach wait later see the new state through the predicate without needing a notification.
  void open(bool go) {
    {
      std::lock_guard lock(mutex_);
      state_ = go ? State::Go : State::Abort;
    }
    cv_.notify_all();
  }
  /// True when the effect may run.
  bool wait() {
    // The predicate loop covers spurious wakeups and a notification sent before this thread began
    // waiting.
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return state_ != State::Waiting; });
    return state_ == State::Go;
  }

 private:
  enum class State { Waiting, Go, Abort };
  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::Waiting;
};

// Skips threads that are not joinable, so it can be called on a partly filled vector after a start
// failure.
void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

// The default starter builds a plain std::thread, whose constructor throws std::system_error when
// no thread can be created; the field can be reassigned to change how batch threads start.
LedSharedState::LedSharedState(rgb::RgbHostPtr host_in, Required<manifest::ManifestLocks> locks)
    : host(std::move(host_in)), manifest_locks(std::move(locks)) {
  start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

// The host gets the clock before it is shared, so every controller opened through it sees the same
// clock.
LedSharedStatePtr new_led_shared_state(Required<manifest::ManifestLocks> locks, Required<rt::Clock> clock) {
  auto host = std::make_shared<rgb::RgbHost>();
  host->clock = clock.shared();
  return std::make_shared<LedSharedState>(std::move(host), std::move(locks));
}

// An invalid colour keeps only the inner text() for the bad-payload message, while the default
// case uses to_string() for the full text.
ModuleError led_error_from_rgb(const rgb::RgbError& e) {
  switch (e.kind()) {
    case rgb::RgbError::Kind::NoController: return ModuleError::unavailable(e.text());
    case rgb::RgbError::Kind::InvalidColor: return ModuleError::bad_payload(e.text());
    default: return ModuleError::failed(e.to_string());
  }
}

// Expects the caller to hold session_mutex, and holds state_mutex across the hardware calls. With
// a remembered preset the last effect is applied again; otherwise the snapshot is restored. On
// failure the entry is kept, so the GPU stays located and a later clear can try again.
LedResult led_clear_locate(LedSharedState& led, std::uint32_t gpu) {
  std::lock_guard lock(led.state_mutex);
  auto it = led.state.active_locates.find(gpu);
  if (it == led.state.active_locates.end()) return clear_answer(gpu, false);
  auto& entry = it->second;
  rgb::RgbResult<void> done;
  if (entry.preset) {
    auto checked = rgb::check_effect_request(entry.controller->effects(), *entry.preset);
    done = checked ? entry.controller->apply_effect(*checked) : rgb::RgbResult<void>(std::unexpected(checked.error()));
  } else {
    done = entry.controller->restore(entry.snapshot);
  }
  if (!done) return std::unexpected(led_error_from_rgb(done.error()));
  led.state.active_locates.erase(it);
  return clear_answer(gpu, true);
}

// Flow: end other locates, relight an existing locate, or else open the controller, choose a
// preset, snapshot, light and record the entry.
LedResult run_led_locate_task(LedSharedState& led, std::uint32_t gpu, const std::string& pci_address) {
  std::lock_guard session(led.session_mutex);
  // After this succeeds only `gpu` can still be located, so at most one GPU is lit for locate at a
  // time.
  if (auto failed = end_other_led_locates(led, gpu)) return std::unexpected(std::move(*failed));
  {
    std::lock_guard lock(led.state_mutex);
    auto it = led.state.active_locates.find(gpu);
    // A repeated locate reuses the stored controller and does not take a new snapshot; a new one
    // would capture the locate colour instead of the state to return to.
    if (it != led.state.active_locates.end()) {
      auto& entry = it->second;
      if (auto lit = entry.controller->set_static_color(kLocateColor); !lit) {
        return std::unexpected(led_error_from_rgb(lit.error()));
      }
      return led_locate_result(gpu, *entry.controller, entry.preset.has_value());
    }
  }
  auto opened = rgb::check_gpu_i2c_access(*led.host, pci_address);
  if (!opened) return std::unexpected(led_error_from_rgb(opened.error()));
  rgb::RgbControllerPtr controller = std::move(*opened);
  std::optional<LedEffectRequest> preset;
  {
    std::lock_guard lock(led.state_mutex);
    // The last effect becomes the restore preset only when it still validates against this
    // controller; otherwise clear falls back to the snapshot.
    auto last = led.state.last_effects.find(gpu);
    if (last != led.state.last_effects.end()) {
      LedEffectRequest copy = last->second;
      if (rgb::check_effect_request(controller->effects(), copy)) preset = std::move(copy);
    }
  }
  // The snapshot is taken before the locate colour is written, so it records the card's state
  // before locate.
  auto snapshot = controller->snapshot();
  if (!snapshot) return std::unexpected(led_error_from_rgb(snapshot.error()));
  auto lit = controller->set_static_color(kLocateColor);
  json::Value answer;
  // The answer is built while the controller is still owned here, since the controller moves into
  // the map just below.
  if (lit) answer = led_locate_result(gpu, *controller, preset.has_value());
  {
    std::lock_guard lock(led.state_mutex);
    // The entry is stored even when lighting failed, so a later clear can still restore a card
    // that may have been half written.
    led.state.active_locates.insert_or_assign(gpu,
                                              ActiveLocate{std::move(*snapshot), std::move(preset), std::move(controller)});
  }
  if (!lit) return std::unexpected(led_error_from_rgb(lit.error()));
  return answer;
}

LedResult run_led_clear_task(LedSharedState& led, std::uint32_t gpu) {
  std::lock_guard session(led.session_mutex);
  return led_clear_locate(led, gpu);
}

// Opens, applies and releases the controller under session_mutex, then saves the effect as
// durable; a failed save never undoes the applied effect.
LedResult apply_led_effect_task(LedSharedState& led, const LedTarget& target, const LedEffectRequest& request,
                                const std::filesystem::path& manifest_path) {
  std::lock_guard session(led.session_mutex);
  auto controller = prepare_led_gpu(led, target.gpu_index, target.identity.pciBdf);
  if (!controller) return std::unexpected(std::move(controller.error()));
  auto answer = apply_led_effect_on_gpu(led, target.gpu_index, **controller, request);
  // Releases the controller pointer before the durable save, so it is not held during the
  // worker-state write.
  controller->reset();
  if (!answer) return answer;
  // Saved only after a successful apply; the answer always carries applied true here, and durable
  // reports whether the save worked.
  auto saved = persist_led_effects(*led.manifest_locks, manifest_path, {DurableLedEffect{target.identity, request}});
  (*answer)["applied"] = true;
  if (saved) {
    (*answer)["durable"] = true;
  } else {
    log::warn(kTarget, "LED effect applied but local state could not be saved", {{"error", saved.error()}});
    (*answer)["durable"] = false;
    (*answer)["persistenceError"] = saved.error().to_string();
  }
  return answer;
}

LedResult run_led_session_workers(LedSharedState& led, const std::vector<LedTarget>& targets,
                                  const LedEffectRequest& request, const std::filesystem::path& manifest_path) {
  std::lock_guard session(led.session_mutex);
  // Maps GPU index to identity for the saving step; with duplicate indices in `targets` the last
  // identity wins.
  std::map<std::uint32_t, LedIdentity> identities;
  for (const auto& t : targets) identities.insert_or_assign(t.gpu_index, t.identity);

  // Preparation: one thread per target, all at once.
  struct Prepared {
    rgb::RgbControllerPtr controller;
    // This default message remains when the preparation body throws, because the catch below
    // swallows the exception without setting an error.
    std::string error = "LED preparation task panicked";
  };
  std::vector<Prepared> prepared(targets.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      try {
        // The lambda captures locals by reference; each return path joins every started thread
        // before these locals leave scope.
        threads.push_back(led.start_thread([&led, &targets, &prepared, i] {
          try {
            auto r = prepare_led_gpu(led, targets[i].gpu_index, targets[i].identity.pciBdf);
            if (r) {
              prepared[i].controller = std::move(*r);
            } else {
              prepared[i].error = r.error().to_string();
            }
          } catch (...) {
          }
        }));
      } catch (const std::exception& e) {
        // Started threads are joined before returning, because destroying a joinable std::thread
        // calls std::terminate.
        join_all(threads);
        return std::unexpected(ModuleError::failed(std::string("could not start LED preparation thread: ") + e.what()));
      }
    }
    join_all(threads);
  }

  // Effects: one thread per prepared GPU, released together.
  std::vector<json::Value> results(targets.size());
  std::vector<std::thread> threads;
  StartGate gate;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // GPUs that failed preparation get their error result now and start no effect thread.
    if (!prepared[i].controller) {
      results[i] = failed_result(targets[i].gpu_index, prepared[i].error);
      continue;
    }
    // This placeholder, with a null gpuIndex, remains if the thread never writes a result.
    results[i] = failed_result(std::nullopt, "LED effect task panicked");
    try {
      threads.push_back(led.start_thread([&led, &targets, &prepared, &results, &request, &gate, i] {
        // The controller moves into the thread before it waits, so on an abort it is released
        // inside that thread.
        rgb::RgbControllerPtr controller = std::move(prepared[i].controller);
        if (!gate.wait()) return;
        try {
          auto r = apply_led_effect_on_gpu(led, targets[i].gpu_index, *controller, request);
          // A success entry carries only gpuIndex and ok, not the vendor and chip of the
          // single-GPU answer.
          json::Value o = json::Value::object();
          o["gpuIndex"] = targets[i].gpu_index;
          if (r) {
            o["ok"] = true;
          } else {
            o = failed_result(targets[i].gpu_index, r.error().to_string());
          }
          results[i] = std::move(o);
        } catch (...) {
          results[i] = failed_result(std::nullopt, "LED effect task panicked");
        }
      }));
    } catch (const std::exception& e) {
      // The gate must be opened with false before joining; threads already waiting would otherwise
      // block forever and the join would never return.
      gate.open(false);
      join_all(threads);
      return std::unexpected(ModuleError::failed(std::string("could not start LED effect thread: ") + e.what()));
    }
  }
  // Opened only after every thread started, so effects begin together and none begins if any
  // thread could not start.
  gate.open(true);
  join_all(threads);

  std::vector<DurableLedEffect> durable;
  for (const auto& r : results) {
    // Only entries with ok and a numeric gpuIndex are saved, which leaves out both failed GPUs and
    // placeholders.
    if (r.value("ok", false) && r["gpuIndex"].is_number()) {
      auto it = identities.find(r["gpuIndex"].get<std::uint32_t>());
      if (it != identities.end()) durable.push_back({it->second, request});
    }
  }
  IoResult<void> saved;
  // Nothing is written when no GPU succeeded.
  if (!durable.empty()) saved = persist_led_effects(*led.manifest_locks, manifest_path, durable);
  json::Value answer = json::Value::object();
  answer["intent"] = "effect_batch";
  answer["effect"] = request.effect;
  if (!saved) log::warn(kTarget, "LED effects applied but local state could not be saved", {{"error", saved.error()}});
  json::Value list = json::Value::array();
  for (auto& r : results) {
    // A result counts as durable only when it applied and the batch's one save succeeded.
    const bool applied = r.value("ok", false);
    r["applied"] = applied;
    r["durable"] = applied && saved.has_value();
    list.push_back(std::move(r));
  }
  answer["results"] = std::move(list);
  answer["durable"] = saved.has_value();
  if (!saved) answer["persistenceError"] = saved.error().to_string();
  return answer;
}

}  // namespace mrvn::led
