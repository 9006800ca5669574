/*
 * Serves three controller commands for GPU hardware: a details listing, per-GPU clock and power
 * settings, and a batch of clock caps. handle refuses unknown names and, in the process runtime,
 * the two writing commands. It then runs run_command on the blocking pool with its own copies of
 * the backend and status source. Writing commands turn their JSON payload into an HwctlPlan
 * (through build_plan, or per cap in run_apply_throttles), and carry_out_plan applies it step by
 * step. A failure has the write blocker's reason appended, and capability reports the GPU count
 * and whether writes are blocked.
 */
#include "modules/hwctl/hwctl_module.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "gpu/write_blocker.hpp"
#include "lib/text.hpp"
#include "config/engine_runtime_kind.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::hwctl {
namespace {

namespace asio = boost::asio;
using module::ModuleError;
using module::ModuleResult;

constexpr std::string_view kHostNvidia = "cmd:host_nvidia";
constexpr std::string_view kApplyThrottles = "cmd:apply_throttles";
constexpr std::string_view kGpuDetails = "cmd:gpu_details";
// The names this module claims; handle checks a command against the same three before dispatching
// it.
constexpr std::array<std::string_view, 3> kCommands{kHostNvidia, kApplyThrottles, kGpuDetails};

// Returned by build_plan when a request leaves neither a clock lock nor a power limit to write.
constexpr std::string_view kUnbuildablePlan = "could not build nvidia args (unknown GPU model; pass mhz)";
constexpr std::uint32_t kBenchClockMhz = 1200;

// Lower-case name fragments of the GPU models the "bench" target locks to
// 1200 MHz, in the order they are tested.
constexpr std::array<std::string_view, 19> kBenchClockModels{
    "a100", "rtx 30", "rtx30", "a40", "a5000", "a6000", "a4000", "rtx 40", "rtx40", "l40",
    "h100", "h200",   "rtx 20", "rtx20", "t4", "rtx 50", "rtx50", "b200",  "b100"};

using ClockLock = std::pair<std::uint32_t, std::uint32_t>;  // (min MHz, max MHz)

// What one command writes to one GPU, in this order: reset of the clock
// lock, persistence and clock lock, power limit.
struct HwctlPlan {
  // When set, persistence mode is enabled and graphics clocks are locked to min..max; a min of 0
  // is what maxMhz-only requests and caps send.
  std::optional<ClockLock> lock;
  std::optional<std::uint32_t> power;  // watts
  // Set by the unlock and max targets and by a cap without maxMhz; carry_out_plan applies it
  // before any other step.
  bool reset = false;
};

enum class Target : std::uint8_t { Bench, Max, Unlock };

struct HostNvidiaRequest {
  std::uint32_t gpu_index = 0;
  // Absent when the payload has no string target; a target of another JSON type is ignored rather
  // than refused.
  std::optional<Target> target;
  std::optional<std::uint32_t> mhz;
  std::optional<std::uint32_t> max_mhz;
  std::optional<double> watts;
};

// `v` held to 0..4294967295 (not a number: 0).
std::uint32_t saturate_u32(double v) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Written as !(v > 0) so NaN, zero and negatives all give 0; e.g. -3.0 → 0, 5e9 → 4294967295,
  // 1500.9 → 1500 by truncation (callers round first).
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::uint32_t>(v);
}

const json::Value* member(const json::Value& object, std::string_view key) {
  // Non-objects such as arrays or null yield no member instead of throwing on lookup.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A number rounded half away from zero and held to 0..4294967295; other
// types count as absent.
std::optional<std::uint32_t> read_mhz(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // E.g. 1499.5 → 1500 and -20 → 0; a string such as "1500" is not a number and counts as absent.
  return saturate_u32(std::round(v->get<double>()));
}

std::optional<std::uint32_t> read_gpu_index(const json::Value& object) {
  const json::Value* v = member(object, "gpuIndex");
  // A present value that json::as_u32 rejects counts the same as an absent one.
  return v == nullptr ? std::nullopt : json::as_u32(*v);
}

std::expected<HostNvidiaRequest, ModuleError> read_host_nvidia(const json::Value& payload) {
  HostNvidiaRequest r;
  const auto index = read_gpu_index(payload);
  // Checked before anything else, so a payload with no gpuIndex and a bad target reports the
  // missing index.
  if (!index) return std::unexpected(ModuleError::bad_payload("gpuIndex is required"));
  r.gpu_index = *index;
  if (const json::Value* t = member(payload, "target"); t != nullptr && t->is_string()) {
    const auto& name = t->get_ref<const std::string&>();
    if (name == "bench") {
      r.target = Target::Bench;
    } else if (name == "max") {
      r.target = Target::Max;
    } else if (name == "unlock") {
      r.target = Target::Unlock;
    } else {
      // Names match exactly and case-sensitively, so "Bench" is refused here.
      return std::unexpected(ModuleError::bad_payload("unknown target: " + name));
    }
  }
  r.mhz = read_mhz(payload, "mhz");
  r.max_mhz = read_mhz(payload, "maxMhz");
  // Kept raw here; the positive-finite check, rounding and clamping happen in clamp_power_watts.
  if (const json::Value* w = member(payload, "watts"); w != nullptr && w->is_number()) r.watts = w->get<double>();
  return r;
}

bool is_bench_clock_model(const gpu::GpuDetails& gpu) {
  // Substring match on the lower-cased name: "NVIDIA GeForce RTX 3090" becomes "nvidia geforce rtx
  // 3090", which contains "rtx 30", so bench locks it at 1200 MHz; a name with no fragment gets no
  // bench lock.
  const std::string name = text::ascii_lower(gpu.name);
  for (const auto fragment : kBenchClockModels) {
    if (name.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Unlock and Max return early and ignore mhz, maxMhz and watts. Otherwise the lock follows the
// precedence mhz (min = max), then the bench table, then maxMhz (0..max), and watts clamped to the
// target's limits is added. E.g. target "bench" with maxMhz 1500 on an unlisted model gives no
// lock and, without watts, the unbuildable-plan error. `target` is null when details were
// unavailable or no record had this index.
std::expected<HwctlPlan, ModuleError> build_plan(const HostNvidiaRequest& r, const gpu::GpuDetails* target) {
  HwctlPlan plan;
  if (r.target == Target::Unlock) {
    plan.reset = true;
    return plan;
  }
  if (r.target == Target::Max) {
    plan.reset = true;
    // Max resets clocks and sets the power limit to the card's rounded maximum; with no target
    // record or a zero maximum it only resets.
    if (target != nullptr && target->power_max_limit > 0.0) {
      plan.power = saturate_u32(std::round(target->power_max_limit));
    }
    return plan;
  }
  const std::optional<std::uint32_t> power = r.watts ? clamp_power_watts(*r.watts, target) : std::nullopt;
  if (r.mhz) {
    plan.lock = ClockLock{*r.mhz, *r.mhz};
  } else if (r.target == Target::Bench) {
    if (target != nullptr && is_bench_clock_model(*target)) plan.lock = ClockLock{kBenchClockMhz, kBenchClockMhz};
  } else if (r.max_mhz) {
    plan.lock = ClockLock{0, *r.max_mhz};
  }
  plan.power = power;
  // Also reached when watts was given but was not positive and finite, because clamp_power_watts
  // then returns none.
  if (!plan.lock && !plan.power) return std::unexpected(ModuleError::bad_payload(std::string(kUnbuildablePlan)));
  return plan;
}

std::string step_failure(std::string_view action, const std::string& error, const gpu::GpuBackend& gpu,
                         const ProcStatusSource& status) {
  std::string message = "could not " + std::string(action) + ": " + error;
  // The status text is read again on each failure, and the blocker's reason, when there is one,
  // follows a dash.
  if (const auto blocker = gpu::nvml_write_blocker(gpu, status())) message += " — " + *blocker;
  return message;
}

// Writes `plan` to GPU `index`, stopping at the first failing step (earlier
// steps stay applied).
std::expected<void, std::string> carry_out_plan(const gpu::GpuBackend& gpu, std::uint32_t index,
                                                const HwctlPlan& plan, const ProcStatusSource& status) {
  if (plan.reset) {
    if (auto r = gpu.reset_gpu_clocks(index); !r) {
      return std::unexpected(step_failure("reset locked clocks", r.error(), gpu, status));
    }
  }
  if (plan.lock) {
    // Persistence mode is enabled before each clock lock; if enabling it fails, the lock is not
    // attempted.
    if (auto r = gpu.set_persistence_mode(index, true); !r) {
      return std::unexpected(step_failure("enable persistence mode", r.error(), gpu, status));
    }
    const auto [min, max] = *plan.lock;
    if (auto r = gpu.lock_gpu_clocks(index, min, max); !r) {
      // E.g. lock (0, 1500) appears in the error as "lock clocks to 0–1500 MHz".
      const std::string action = "lock clocks to " + std::to_string(min) + "–" + std::to_string(max) + " MHz";
      return std::unexpected(step_failure(action, r.error(), gpu, status));
    }
  }
  if (plan.power) {
    if (auto r = gpu.set_power_limit(index, *plan.power); !r) {
      const std::string action = "set power limit to " + std::to_string(*plan.power) + " W";
      return std::unexpected(step_failure(action, r.error(), gpu, status));
    }
  }
  return {};
}

// Absent values become JSON null, so each reply key is present even when nothing was set.
json::Value number_or_null(std::optional<std::uint32_t> v) { return v ? json::Value(*v) : json::Value(nullptr); }

ModuleResult run_host_nvidia(const gpu::GpuBackend& gpu, const json::Value& payload, const ProcStatusSource& status) {
  auto request = read_host_nvidia(payload);
  if (!request) return std::unexpected(std::move(request.error()));
  // A failing details query only loses the target record.
  auto details = gpu.gpu_details();
  const gpu::GpuDetails* target = nullptr;
  if (details) {
    // The first record whose index equals gpuIndex; when there is none, target stays null, which
    // drops the bench lock and the power clamping.
    const auto it = std::ranges::find(*details, request->gpu_index, &gpu::GpuDetails::index);
    if (it != details->end()) target = &*it;
  }
  auto plan = build_plan(*request, target);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Writes go to the requested gpuIndex even when no details record matched it.
  if (auto done = carry_out_plan(gpu, request->gpu_index, *plan, status); !done) {
    return std::unexpected(ModuleError::failed(std::move(done.error())));
  }
  // Echoes the plan that was written; e.g. bench on an A100 gives reset false, lockMinMhz 1200,
  // lockMaxMhz 1200 and powerW null.
  json::Value applied = json::Value::object();
  applied["reset"] = plan->reset;
  applied["lockMinMhz"] = number_or_null(plan->lock ? std::optional(plan->lock->first) : std::nullopt);
  applied["lockMaxMhz"] = number_or_null(plan->lock ? std::optional(plan->lock->second) : std::nullopt);
  applied["powerW"] = number_or_null(plan->power);
  json::Value reply = json::Value::object();
  reply["ok"] = true;
  reply["gpuIndex"] = request->gpu_index;
  reply["applied"] = std::move(applied);
  return reply;
}

ModuleResult run_apply_throttles(const gpu::GpuBackend& gpu, const json::Value& payload,
                                 const ProcStatusSource& status) {
  const json::Value* caps = member(payload, "caps");
  // A missing or non-array caps refuses the whole batch; problems in single caps do not.
  if (caps == nullptr || !caps->is_array()) return std::unexpected(ModuleError::bad_payload("caps must be an array"));
  std::uint64_t applied = 0;
  json::Value failed = json::Value::array();
  for (const auto& cap : *caps) {
    const auto index = read_gpu_index(cap);
    // Caps without a readable gpuIndex are skipped and appear in neither applied nor failed.
    if (!index) continue;
    HwctlPlan plan;
    // A maxMhz caps graphics clocks at 0..max, and its absence means uncap, done as a clock reset;
    // e.g. [{gpuIndex:0,maxMhz:1400},{gpuIndex:1}] locks GPU 0 and resets GPU 1.
    if (const auto max = read_mhz(cap, "maxMhz")) {
      plan.lock = ClockLock{0, *max};
    } else {
      plan.reset = true;
    }
    // Each cap runs on its own, so one GPU's failure does not stop the rest.
    if (auto done = carry_out_plan(gpu, *index, plan, status); done) {
      ++applied;
    } else {
      json::Value entry = json::Value::object();
      entry["gpuIndex"] = *index;
      entry["error"] = std::move(done.error());
      failed.push_back(std::move(entry));
    }
  }
  json::Value reply = json::Value::object();
  reply["applied"] = applied;
  reply["failed"] = std::move(failed);
  return reply;
}

ModuleResult run_gpu_details(const gpu::GpuBackend& gpu) {
  auto details = gpu.gpu_details();
  // Unlike in run_host_nvidia, a failing details query fails this command.
  if (!details) return std::unexpected(ModuleError::failed(std::move(details.error())));
  return gpu_details_json(*details);
}

// The command's blocking part, run on the blocking pool.
ModuleResult run_command(std::string command_type, gpu::GpuBackendPtr gpu, json::Value payload,
                         ProcStatusSource status) {
  if (command_type == kGpuDetails) return run_gpu_details(*gpu);
  if (command_type == kHostNvidia) return run_host_nvidia(*gpu, payload, status);
  // Only cmd:apply_throttles gets here, because handle refuses every other name first.
  return run_apply_throttles(*gpu, payload, status);
}

class HwctlModule final : public module::WorkerModule {
 public:
  HwctlModule(gpu::GpuBackendPtr gpu, ProcStatusSource status) : gpu_(std::move(gpu)), status_(std::move(status)) {
    // An empty source falls back to reading this process's status file.
    if (!status_) status_ = &gpu::read_proc_self_status;
  }

  std::string_view name() const override { return "hwctl"; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload,
                                       module::ModuleContextPtr ctx) override {
    if (command_type != kHostNvidia && command_type != kApplyThrottles && command_type != kGpuDetails) {
      co_return std::unexpected(ModuleError::unavailable("hwctl owns no command " + command_type));
    }
    // cmd:gpu_details only reads, so it stays available in the process runtime.
    if (command_type != kGpuDetails &&
        config::engine_runtime_kind() == config::EngineRuntimeKind::Process) {
      co_return std::unexpected(ModuleError::unavailable("hwctl writes unavailable in process runtime"));
    }
    (void)ctx;
    // Copies are moved into the offloaded call, so it holds its own backend handle and status
    // source while it runs off this coroutine.
    gpu::GpuBackendPtr gpu = gpu_;
    ProcStatusSource status = status_;
    auto op = rt::offload(&run_command, std::move(command_type), std::move(gpu), std::move(payload), std::move(status));
    co_return co_await std::move(op);
  }

  module::ModuleCapability capability(const module::ModuleContext&) const override {
    const auto count = gpu_->gpu_count();
    // A count error marks the module unavailable, with that error's text as the detail.
    if (!count) return {"hwctl", false, count.error()};
    if (*count == 0) return {"hwctl", false, "no GPU present"};
    std::string detail = std::to_string(*count) + " GPU(s), NVML writes ";
    // With GPUs present but writes blocked, the module still reports available and puts the reason
    // in the detail, e.g. "2 GPU(s), NVML writes unavailable — …".
    if (const auto blocker = gpu::nvml_write_blocker(*gpu_, status_())) {
      detail += "unavailable — " + *blocker;
    } else {
      detail += "enabled";
    }
    return {"hwctl", true, std::move(detail)};
  }

 private:
  gpu::GpuBackendPtr gpu_;
  ProcStatusSource status_;
};

}  // namespace

json::Value gpu_details_json(const std::vector<gpu::GpuDetails>& details) {
  json::Value list = json::Value::array();
  for (const auto& d : details) {
    json::Value o = json::Value::object();
    o["index"] = d.index;
    o["name"] = d.name;
    o["pci_bus_id"] = d.pci_bus_id;
    o["serial"] = d.serial;
    o["vram_total"] = d.vram_total;
    o["vram_used"] = d.vram_used;
    o["vram_free"] = d.vram_free;
    o["vram_physical_gb"] = d.vram_physical_gb;
    o["utilization"] = d.utilization;
    o["temperature"] = d.temperature;
    o["power_draw"] = d.power_draw;
    o["power_limit"] = d.power_limit;
    o["power_max_limit"] = d.power_max_limit;
    o["clock_graphics_mhz"] = d.clock_graphics_mhz;
    o["clock_graphics_max_mhz"] = d.clock_graphics_max_mhz;
    o["clock_memory_mhz"] = d.clock_memory_mhz;
    o["clock_memory_max_mhz"] = d.clock_memory_max_mhz;
    o["compute_capability"] = d.compute_capability;
    o["pcie_gen"] = d.pcie_gen;
    o["pcie_gen_max"] = d.pcie_gen_max;
    o["pcie_width"] = d.pcie_width;
    o["pcie_width_max"] = d.pcie_width_max;
    // Goes through number_or_null, so a missing fan reading is written as null.
    o["fan_speed"] = number_or_null(d.fan_speed);
    o["power_min_limit"] = d.power_min_limit;
    o["interconnect_peers"] = d.interconnect_peers;
    list.push_back(std::move(o));
  }
  return list;
}

std::optional<std::uint32_t> clamp_power_watts(double watts, const gpu::GpuDetails* target) {
  if (!std::isfinite(watts) || watts <= 0.0) return std::nullopt;
  double w = std::round(watts);
  // The max is applied before the min, so when round(min) exceeds round(max) the min wins. E.g.
  // 450.4 W with limits 100..400 → 450 → 400; 50 W → 50 → 100.
  if (target != nullptr && target->power_max_limit > 0.0) w = std::min(w, std::round(target->power_max_limit));
  if (target != nullptr && target->power_min_limit > 0.0) w = std::max(w, std::round(target->power_min_limit));
  return saturate_u32(w);
}

module::WorkerModulePtr new_hwctl_module(gpu::GpuBackendPtr gpu, ProcStatusSource status) {
  return std::make_shared<HwctlModule>(std::move(gpu), std::move(status));
}

}  // namespace mrvn::hwctl
