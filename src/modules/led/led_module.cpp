/*
 * Dispatches cmd:host_led and cmd:host_led_refresh for the `led` worker module. handle parses and
 * validates the payload on the calling coroutine, then passes a blocking body to rt::offload
 * wrapped in guarded, so hardware and file work stays off the event loop and exceptions become
 * failures. The bodies share LedSharedState: state_mutex guards active locates and last effects,
 * and discovery_mutex guards the cached detection report. status only reads that report; when
 * there is none, it starts a single background detection gated by discovery_running and answers
 * with discoveryPending.
 */
#include "modules/led/led_module.hpp"

#include <array>
#include <set>

#include "gpu/write_blocker.hpp"
#include "lib/text.hpp"
#include "modules/led/fallback.hpp"
#include "modules/led/led_startup.hpp"
#include "modules/led/request.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/pcie/pci_bdf.hpp"
#include "config/engine_runtime_kind.hpp"
#include "rgb/color.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::led {
namespace {

namespace asio = boost::asio;
using module::ModuleError;
using module::ModuleResult;

constexpr std::string_view kHostLed = "cmd:host_led";
constexpr std::string_view kRefresh = "cmd:host_led_refresh";
// This is what commands() returns: the two command types this module accepts.
constexpr std::array<std::string_view, 2> kCommands{kHostLed, kRefresh};
constexpr std::string_view kNativeDetail = "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)";
constexpr std::string_view kNothingDetail = "unavailable: no native i2c RGB locate and no ledBinary configured";

// An inventory error yields an empty inventory, so callers see no GPUs instead of a failure.
Inventory read_inventory(const gpu::GpuBackend& backend) {
  auto inv = backend.inventory();
  return inv ? std::move(*inv) : Inventory{};
}

// The identity of GPU `index` in the inventory.
std::expected<LedTarget, ModuleError> target_of(const Inventory& inventory, std::uint32_t index) {
  // The first entry with the requested index decides the result. A GPU without a parseable PCI
  // address is a failure, and an index not in the inventory is a bad payload.
  for (const auto& gpu : inventory) {
    if (gpu.index != index) continue;
    auto identity = led_identity_of_gpu(gpu);
    if (!identity) return std::unexpected(ModuleError::failed("GPU " + std::to_string(index) + " has no usable PCI bus id"));
    return LedTarget{index, std::move(*identity)};
  }
  return std::unexpected(ModuleError::bad_payload("unknown GPU index " + std::to_string(index)));
}

// Unlike read_inventory, an inventory error here is reported as a failure.
std::expected<LedTarget, ModuleError> resolve_led_target(const gpu::GpuBackend& backend, std::uint32_t index) {
  auto inv = backend.inventory();
  if (!inv) return std::unexpected(ModuleError::failed(inv.error()));
  return target_of(*inv, index);
}

json::Value active_locate_gpus(LedSharedState& led) {
  json::Value list = json::Value::array();
  // state_mutex is held only while the keys are copied into the list.
  std::lock_guard lock(led.state_mutex);
  for (const auto& [index, entry] : led.state.active_locates) list.push_back(index);
  return list;
}

json::Value effect_json(const LedEffectRequest& r) {
  json::Value o = json::Value::object();
  append_effect_request_json(r, o);
  return o;
}

// The map is copied under state_mutex and the JSON is built after the lock is released; entries
// come out in ascending GPU index order.
json::Value last_effects_json(LedSharedState& led) {
  std::map<std::uint32_t, LedEffectRequest> copy;
  {
    std::lock_guard lock(led.state_mutex);
    copy = led.state.last_effects;
  }
  json::Value list = json::Value::array();
  for (const auto& [index, request] : copy) {
    json::Value o = json::Value::object();
    o["gpuIndex"] = index;
    o["effect"] = effect_json(request);
    list.push_back(std::move(o));
  }
  return list;
}

// Builds one diagnostic per inventory GPU. A GPU with no parseable bus id gets NoPciBusId. A bus
// id absent from the report's cards gets NoI2cAdapter plus its pciBdf. Otherwise the card's own
// JSON is used. For example, GPU 2 with a valid bus id but no card entry yields {gpuIndex: 2,
// pciBdf, code, detail}.
json::Value build_led_diagnostics(const Inventory& inventory, const led_report::LedDetectionReport& report) {
  json::Value list = json::Value::array();
  for (const auto& gpu : inventory) {
    json::Value o = json::Value::object();
    const auto bdf = gpu.pci_bus_id ? pcie::parse_pci_bdf(*gpu.pci_bus_id) : std::nullopt;
    if (!bdf) {
      o["gpuIndex"] = gpu.index;
      o["code"] = std::string(led_report::code_text(led_report::RgbDiscoveryCode::NoPciBusId));
      o["detail"] = std::string(led_report::code_detail(led_report::RgbDiscoveryCode::NoPciBusId));
    } else {
      const auto card = std::find_if(report.cards.begin(), report.cards.end(),
                                     [&](const led_report::RgbCardDetection& c) { return c.pciBdf == *bdf; });
      if (card == report.cards.end()) {
        o["gpuIndex"] = gpu.index;
        o["pciBdf"] = *bdf;
        o["code"] = std::string(led_report::code_text(led_report::RgbDiscoveryCode::NoI2cAdapter));
        o["detail"] = std::string(led_report::code_detail(led_report::RgbDiscoveryCode::NoI2cAdapter));
      } else {
        // card_json replaces the whole object, so gpuIndex has to be added afterwards.
        o = led_report::card_json(*card);
        o["gpuIndex"] = gpu.index;
      }
    }
    list.push_back(std::move(o));
  }
  return list;
}

json::Value indices_json(const std::vector<std::uint32_t>& indices) {
  json::Value list = json::Value::array();
  for (const auto i : indices) list.push_back(i);
  return list;
}

// The blocking bodies of the commands (run on the blocking pool).
ModuleResult refresh_body(LedSharedStatePtr led, gpu::GpuBackendPtr backend, std::filesystem::path manifest_path) {
  const auto inventory = read_inventory(*backend);
  led_report::LedDetectionReport report;
  // A detection exception is swallowed and stored as an empty report, so a refresh still answers
  // ok true.
  try {
    report = led_refresh_detection_task(*led, inventory, manifest_path);
  } catch (const std::exception&) {
    report = {};
  }
  {
    std::lock_guard lock(led->discovery_mutex);
    led->discovery = report;
  }
  json::Value o = json::Value::object();
  o["ok"] = true;
  // The inventory is read again for each list; detection itself used the copy read at the start of
  // the body.
  o["controllableGpus"] = indices_json(controllable_gpu_indices(report.controllable, read_inventory(*backend)));
  o["activeLocateGpus"] = active_locate_gpus(*led);
  o["gpuDiagnostics"] = build_led_diagnostics(read_inventory(*backend), report);
  return o;
}

ModuleResult locate_body(LedSharedStatePtr led, gpu::GpuBackendPtr backend, std::uint32_t index) {
  auto target = resolve_led_target(*backend, index);
  if (!target) return std::unexpected(std::move(target.error()));
  // Locate needs only the PCI address from the resolved identity.
  return run_led_locate_task(*led, index, target->identity.pciBdf);
}

// Clear works by index alone and does no inventory lookup.
ModuleResult clear_body(LedSharedStatePtr led, std::uint32_t index) { return run_led_clear_task(*led, index); }

ModuleResult effect_body(LedSharedStatePtr led, gpu::GpuBackendPtr backend, std::uint32_t index,
                         LedEffectRequest request, std::filesystem::path manifest_path) {
  auto target = resolve_led_target(*backend, index);
  if (!target) return std::unexpected(std::move(target.error()));
  return apply_led_effect_task(*led, *target, request, manifest_path);
}

ModuleResult batch_body(LedSharedStatePtr led, gpu::GpuBackendPtr backend, std::vector<std::uint32_t> indices,
                        LedEffectRequest request, std::filesystem::path manifest_path) {
  // Every index is resolved against a single inventory read. The first unknown or unusable index
  // rejects the whole batch before any effect is applied.
  auto inventory = backend->inventory();
  if (!inventory) return std::unexpected(ModuleError::failed(inventory.error()));
  std::vector<LedTarget> targets;
  for (const auto index : indices) {
    auto t = target_of(*inventory, index);
    if (!t) return std::unexpected(std::move(t.error()));
    targets.push_back(std::move(*t));
  }
  // The batch fails as a whole only when one of its threads cannot start.
  auto answer = run_led_session_workers(*led, targets, request, manifest_path);
  if (!answer) return std::unexpected(ModuleError::failed("effect batch task failed: " + answer.error().text()));
  return answer;
}

ModuleResult fallback_body(std::filesystem::path manifest_path, json::Value payload) {
  return run_led_binary(manifest_path, payload);
}

// Awaits an offloaded body; an exception becomes "{what} task failed: {}".
asio::awaitable<ModuleResult> guarded(asio::awaitable<ModuleResult> op, std::string what) {
  try {
    // An exception thrown in the offloaded body surfaces at this co_await and is caught here.
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    co_return std::unexpected(ModuleError::failed(what + " task failed: " + e.what()));
  }
}

class LedModule final : public module::WorkerModule {
 public:
  LedModule(gpu::GpuBackendPtr gpu, LedModuleOptions options) : gpu_(std::move(gpu)), options_(std::move(options)) {
    // Without an injected check, root status comes from gpu::read_proc_status_uid.
    if (!options_.is_root) options_.is_root = &gpu::read_proc_status_uid;
  }

  std::string_view name() const override { return "led"; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload,
                                       module::ModuleContextPtr ctx) override {
    // Copies are taken so each offloaded body owns its own shared pointers and path.
    LedSharedStatePtr led = options_.shared;
    gpu::GpuBackendPtr backend = gpu_;
    std::filesystem::path manifest_path = ctx->manifest_path;
    // A refresh ignores the payload entirely.
    if (command_type == kRefresh) {
      auto op = rt::offload(&refresh_body, std::move(led), std::move(backend), std::move(manifest_path));
      auto run = guarded(std::move(op), "refresh");
      co_return co_await std::move(run);
    }
    const bool is_object = payload.is_object();
    // The fallback runs only for an object with "args" and no "intent"; when both are present,
    // intent wins.
    if (is_object && !payload.contains("intent") && payload.contains("args")) {
      auto op = rt::offload(&fallback_body, std::move(manifest_path), std::move(payload));
      auto run = guarded(std::move(op), "led binary");
      co_return co_await std::move(run);
    }
    const json::Value* intent = is_object && payload.contains("intent") ? &payload["intent"] : nullptr;
    // The batch form reads gpuIndices instead of gpuIndex and is not subject to the "color" check
    // below.
    if (intent != nullptr && intent->is_string() && intent->get_ref<const std::string&>() == "effect_batch") {
      auto indices = parse_batch_indices(payload);
      if (!indices) co_return std::unexpected(std::move(indices.error()));
      auto request = parse_led_effect(payload);
      if (!request) co_return std::unexpected(std::move(request.error()));
      auto op = rt::offload(&batch_body, std::move(led), std::move(backend), std::move(*indices), std::move(*request),
                            std::move(manifest_path));
      auto run = guarded(std::move(op), "effect batch");
      co_return co_await std::move(run);
    }
    // The single form.
    const auto index = is_object && payload.contains("gpuIndex") ? json::as_u32(payload["gpuIndex"]) : std::nullopt;
    if (!index) co_return std::unexpected(ModuleError::bad_payload("missing or invalid gpuIndex"));
    std::string kind;
    if (intent != nullptr && intent->is_string()) kind = intent->get<std::string>();
    if (kind != "locate" && kind != "clear" && kind != "effect") {
      // The error shows the intent as Some("...") or None; an intent that is not a string also
      // reads as None.
      const std::string got = intent != nullptr && intent->is_string() ? "Some(" + rgb::quote_text(kind) + ")" : "None";
      co_return std::unexpected(
          ModuleError::bad_payload("intent must be \"locate\", \"clear\" or \"effect\", got " + got));
    }
    // Any "color" key is rejected for all three single intents, not only for locate.
    if (payload.contains("color")) {
      co_return std::unexpected(ModuleError::bad_payload("locate color is fixed to static 80%-white"));
    }
    if (kind == "locate") {
      auto op = rt::offload(&locate_body, std::move(led), std::move(backend), *index);
      auto run = guarded(std::move(op), "locate");
      co_return co_await std::move(run);
    }
    if (kind == "clear") {
      auto op = rt::offload(&clear_body, std::move(led), *index);
      auto run = guarded(std::move(op), "clear");
      co_return co_await std::move(run);
    }
    // The effect is parsed before offloading, so payload errors return without using the blocking
    // pool.
    auto request = parse_led_effect(payload);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto op = rt::offload(&effect_body, std::move(led), std::move(backend), *index, std::move(*request),
                          std::move(manifest_path));
    auto run = guarded(std::move(op), "effect");
    co_return co_await std::move(run);
  }

  module::ModuleCapability capability(const module::ModuleContext& ctx) const override {
    // The process runtime disables the module whatever the root status or manifest. When the
    // manifest has a ledBinary, root gets native detection and a non-root worker needs a non-blank
    // value; for example, non-root with ledBinary "  " is unavailable. Without a ledBinary, only
    // root enables the module.
    if (config::engine_runtime_kind() == config::EngineRuntimeKind::Process) {
      return {"led", false, "i2c controls unavailable in process runtime"};
    }
    const bool root = options_.is_root();
    const std::shared_ptr<const manifest::Manifest> manifest = read_manifest(ctx.manifest_path);
    if (manifest && manifest->ledBinary) {
      if (root) return {"led", true, std::string(kNativeDetail)};
      if (!text::trim_unicode(*manifest->ledBinary).empty()) {
        return {"led", true, "manifest ledBinary fallback (native i2c locate unavailable)"};
      }
      return {"led", false, std::string(kNothingDetail)};
    }
    if (root) return {"led", true, std::string(kNativeDetail)};
    return {"led", false, std::string(kNothingDetail)};
  }

  std::optional<json::Value> status(const module::ModuleContext& ctx) const override {
    // Status never waits for a detection; it copies the cached report under discovery_mutex.
    auto& led = *options_.shared;
    std::optional<led_report::LedDetectionReport> report;
    {
      std::lock_guard lock(led.discovery_mutex);
      report = led.discovery;
    }
    json::Value o = json::Value::object();
    if (report) {
      const auto inventory = gpu_ ? read_inventory(*gpu_) : Inventory{};
      o["controllableGpus"] = indices_json(controllable_gpu_indices(report->controllable, inventory));
      o["activeLocateGpus"] = active_locate_gpus(led);
      o["lastEffects"] = last_effects_json(led);
      o["gpuDiagnostics"] = build_led_diagnostics(inventory, *report);
      return o;
    }
    // exchange(true) lets only the first caller submit a detection while none is running; the
    // task's guard resets the flag when it finishes.
    if (!led.discovery_running.exchange(true)) {
      const auto inventory = gpu_ ? read_inventory(*gpu_) : Inventory{};
      // The inventory is read now and copied into the task, not read when the task runs.
      rt::blocking_pool().submit([shared = options_.shared, inventory, path = ctx.manifest_path] {
        try {
          led_status_detection_task(shared, inventory, path);
        } catch (...) {
          // The task's guard has cleared `discovery_running`; a later
          // status starts a new detection.
        }
      });
    }
    o["activeLocateGpus"] = active_locate_gpus(led);
    o["lastEffects"] = last_effects_json(led);
    o["discoveryPending"] = true;
    return o;
  }

 private:
  // Null when it cannot be read.
  std::shared_ptr<const manifest::Manifest> read_manifest(const std::filesystem::path& path) const {
    // With a summary cache, the cached manifest is used; otherwise the file is loaded on every
    // call and a load error gives null.
    if (options_.manifest) return options_.manifest->manifest(path);
    auto loaded = manifest::load_manifest(path);
    if (!loaded) return nullptr;
    return std::make_shared<const manifest::Manifest>(std::move(*loaded));
  }

  // Requires 1 to 32 valid indices with no duplicates; for example [0, 2, 2] is rejected at the
  // second 2.
  static std::expected<std::vector<std::uint32_t>, ModuleError> parse_batch_indices(const json::Value& payload) {
    auto it = payload.find("gpuIndices");
    if (it == payload.end() || !it->is_array()) {
      return std::unexpected(ModuleError::bad_payload("missing or invalid gpuIndices"));
    }
    if (it->empty() || it->size() > 32) {
      return std::unexpected(ModuleError::bad_payload("gpuIndices must contain between 1 and 32 GPUs"));
    }
    std::vector<std::uint32_t> out;
    for (const auto& v : *it) {
      auto index = json::as_u32(v);
      if (!index) return std::unexpected(ModuleError::bad_payload("invalid GPU index in gpuIndices"));
      if (std::find(out.begin(), out.end(), *index) != out.end()) {
        return std::unexpected(ModuleError::bad_payload("gpuIndices must not contain duplicates"));
      }
      out.push_back(*index);
    }
    return out;
  }

  gpu::GpuBackendPtr gpu_;
  LedModuleOptions options_;
};

}  // namespace

module::WorkerModulePtr new_led_module(gpu::GpuBackendPtr gpu, LedModuleOptions options) {
  return std::make_shared<LedModule>(std::move(gpu), std::move(options));
}

}  // namespace mrvn::led
