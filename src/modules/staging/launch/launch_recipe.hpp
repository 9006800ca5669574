// `cmd:launch_recipe`: stage the model (and, for Docker, the engine image),
// map the recipe to engine arguments and environment, pick a free host
// port, start the engine through its runtime, register its route and
// metrics target and answer where it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine_metrics/engine_metrics_registry.hpp"
#include "gateway/engine_route_table.hpp"
#include "json/value.hpp"
#include "lib/required.hpp"
#include "module/worker_module.hpp"
#include "modules/staging/launch/launch_payload.hpp"
#include "modules/staging/runtime/engine_runtime.hpp"
#include "modules/staging/runtime/process_workloads.hpp"

namespace mrvn::staging::launch {

/// Where a staged model lives: on the host and as the engine sees it.
struct StagedModelRoots {
  std::string host_root;
  std::string engine_root;
};

/// A failure of a step the launch hands to others: its text and, when the
/// step has one, its failure kind code.
struct StepError {
  std::string message;
  std::optional<module::FailureKind> kind_code;
};

/// The bind mount of a staged model, as the bind-mount policy allowed it,
/// or the policy's refusal.
using CheckBindMountFn = std::function<boost::asio::awaitable<std::expected<staging::runtime::ModelMount, StepError>>(
    std::string host_root, std::string engine_root)>;

/// The steps of a launch that other parts of the worker carry out. The
/// composition root fills them; tests give fakes.
struct LaunchSteps {
  /// Checks the primary models cache (none: usable).
  std::function<std::optional<std::string>(const module::ModuleContext&)> check_models_cache;
  /// Stages the model into the primary cache under the model's target
  /// lock. Required.
  std::function<boost::asio::awaitable<std::expected<StagedModelRoots, std::string>>(
      ModelRef model, std::optional<std::string> hf_token, std::optional<staging::ModelSourcePlan> plan,
      module::ModuleContextPtr ctx)>
      stage_model;
  /// Makes the engine image present (Docker); gives the local reference.
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(
      std::string image, std::optional<LanRegistrySource> source, module::ModuleContextPtr ctx)>
      stage_engine_image;
  /// The engine-side path of the model's GGUF file, for `model.localFile`
  /// (default: `resolve_local_gguf_file`).
  std::function<std::expected<std::string, std::string>(const ModelRef& model, const StagedModelRoots& roots,
                                                        std::string_view runtime_name)>
      resolve_local_gguf_file;
  /// Judges the model cache's bind mount: the host root (bound as the
  /// canonical path it gives back) and the engine root. Required: without
  /// it nothing is launched.
  CheckBindMountFn check_bind_mount;
  /// Reports a stage phase ("launching") and the end of the stage activity
  /// (none: `worker:activity` with a null activity and no operation id).
  std::function<void(const module::ModuleContext&, std::string_view phase, const LaunchRecipePayload&)> report_phase;
  std::function<void(const module::ModuleContext&)> report_cleared;
  /// Builds the runtime of one launch (default: by MRVN_ENGINE_RUNTIME,
  /// over the services' `engines`).
  std::function<std::expected<staging::runtime::EngineRuntimePtr, std::string>()> select_runtime;
};

struct LaunchServices {
  /// Launches whose default runtimes keep their engines in `e` and enter
  /// their metrics targets in `metrics`.
  LaunchServices(staging::runtime::ProcessEnginesPtr e, Required<engine_metrics::EngineMetricsRegistry> metrics)
      : engine_metrics(std::move(metrics)), engines(std::move(e)) {}

  LaunchSteps steps;
  gateway::EngineRouteTablePtr routes;
  /// Where a launched engine's metrics target is entered.
  Required<engine_metrics::EngineMetricsRegistry> engine_metrics;
  /// Where the default runtimes keep their engines and GPU claims.
  staging::runtime::ProcessEnginesPtr engines;
  /// The first port probed (8001).
  std::uint16_t first_port = 8001;
};

inline constexpr std::uint16_t kFirstEnginePort = 8001;
inline constexpr int kPortAttempts = 21;

/// The first port from `start` up to start + 1000 (65535 from 64536 on),
/// exclusive, that a TCP listener on 0.0.0.0 can bind.
std::optional<std::uint16_t> choose_host_port(std::uint16_t start);

/// The image's repository: cut at "@", then at a ":" after the last "/".
std::string image_repository(std::string_view image);

/// Whether a cuda_device_order action applies to this engine and runtime.
bool engine_action_applies(const EnginePolicyAction& action, std::string_view runtime_name,
                           std::string_view engine_name, std::string_view docker_image);

/// "OLLAMA_GPU_OVERHEAD=..." for ollama engines with reserved VRAM.
std::optional<std::string> ollama_gpu_overhead(const LaunchRecipePayload& payload);

/// The engine environment of one attempt: HF_HOME, the offline switches,
/// the "env:" mappings, the device order actions and the ollama overhead.
std::vector<std::string> build_launch_env(const LaunchRecipePayload& payload, std::string_view runtime_name,
                                          const std::string& engine_root,
                                          const std::vector<std::pair<std::string, std::string>>& mapped_env);

/// The first model id of a /v1/models answer body.
std::optional<std::string> served_model_name_from(std::string_view body);

/// Runs one launch; the reply is {workloadId, dockerContainerId, apiPort,
/// servedModelName, engineHost}.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> run_launch_recipe(json::Value payload,
                                                                            module::ModuleContextPtr ctx,
                                                                            const LaunchServices& services);

}  // namespace mrvn::staging::launch
