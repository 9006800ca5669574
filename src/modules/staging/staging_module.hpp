// The `staging` command module: the stage operations and their control
// commands, the hand-overs of launch and seeding, and the two background
// tasks of a connection (the primary hub watcher and the cache status
// task). Commands that come with later work answer unavailable until then.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine_metrics/engine_metrics_registry.hpp"
#include "gateway/engine_route_table.hpp"
#include "lib/required.hpp"
#include "module/strict_payload.hpp"
#include "module/worker_module.hpp"
#include "modules/cache/cache_tables.hpp"
#include "modules/cache/eviction_allowed.hpp"
#include "modules/manifest/manifest_summary_cache.hpp"
#include "modules/model_target/target_lock.hpp"
#include "modules/staging/cache_status.hpp"
#include "modules/staging/image/stage_engine_image.hpp"
#include "modules/staging/inspect/inspect_commands.hpp"
#include "modules/staging/model/stage_environment.hpp"
#include "modules/staging/operation_registry.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/staging/runtime/process_workloads.hpp"
#include "modules/traffic/traffic_gate.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::staging::launch {
struct LaunchServices;
struct StepError;
}  // namespace mrvn::staging::launch

namespace mrvn::staging::runtime {
struct ModelMount;
}  // namespace mrvn::staging::runtime

namespace mrvn::staging {

/// The module's command types, in the order it lists them.
inline constexpr std::array<std::string_view, 19> kStagingCommands = {
    "cmd:stage_resources",      "cmd:cancel_stage_resources",    "cmd:list_stage_operations",
    "cmd:update_stage_limits",  "cmd:update_inference_pressure", "cmd:launch_recipe",
    "cmd:refresh_cache_status", "cmd:describe_model_files",      "cmd:probe_origin",
    "cmd:scan_model_caches",    "cmd:list_unowned_models",       "cmd:delete_unowned_model",
    "cmd:delete_cached_model",  "cmd:delete_cached_model_files", "cmd:delete_origin_model",
    "cmd:evict_stale",          "cmd:seed_model_to_origin",      "cmd:pull_inventory",
    "cmd:extend_stage_sources"};

inline constexpr std::string_view kStageCancelledText = kTransferCancelledText;

/// Makes the engine image of a stage present.
using StageEngineImageFn = std::function<boost::asio::awaitable<std::expected<void, module::ModuleError>>(
    module::ModuleContextPtr ctx, StageEngine engine, std::string operation_id)>;

/// The process-wide tables the staging commands share, built once by the
/// composition root (`new_staging_services`).
struct StagingServices {
  Required<traffic::TrafficGate> traffic_gate;
  Required<StageOperationRegistry> operations;
  Required<model_target::ModelTargetLockRegistry> target_locks;
  /// The model staging pipeline (none: the stage command fails as
  /// unavailable).
  StageModelFn stage_model;
  /// None: a stage that names an engine fails as unavailable after the
  /// model is staged.
  StageEngineImageFn stage_engine_image;
  /// What engine image staging shares (the stage command's and the
  /// launch's); the composition root gives it the process's Docker client,
  /// which the census and the image sweep use too.
  EngineImageServices engine_images;
  /// What the model pipeline shares between stages (census, eviction
  /// advice, grant renewals).
  std::shared_ptr<const StageModelEnvironment> environment;
  /// The published managed containers (none: reported empty).
  ReadContainersFn read_containers;
  /// The node's fixed host path policy for the model cache scan (none:
  /// every path may be reported).
  HostPathAllowedFn host_path_allowed;
  /// `cmd:launch_recipe` (none: answered as not in this build).
  std::shared_ptr<const staging::launch::LaunchServices> launch;
  /// The cache status the heartbeat and the inventory report.
  Required<CacheStatusStore> cache_status;
  /// The model caches' tables (inventory, disk reservations).
  Required<cache::CacheTables> cache;
  /// The engines run as host processes and the GPU claims of every
  /// workload.
  Required<staging::runtime::ProcessEngines> process_engines;
  /// The launched engines whose metrics the GPU timeline samples.
  Required<engine_metrics::EngineMetricsRegistry> engine_metrics;
};

using StagingServicesPtr = std::shared_ptr<StagingServices>;

/// Services around `gate` with fresh tables (stage operations, model target
/// locks, cache status, cache tables, engine metrics) and the model staging
/// pipeline, whose launches keep their engines in `process_engines`; the
/// pipeline takes the workload census from `census` and the controller's
/// eviction advice from `eviction_advice` (either none: no make-room
/// eviction) and renews rejected peer grants through `grant_refresh`. The
/// cache tables age on `clock`.
StagingServicesPtr new_staging_services(Required<rt::Clock> clock, Required<traffic::TrafficGate> gate,
                                        Required<staging::runtime::ProcessEngines> process_engines,
                                        WorkloadCensusFn census = {},
                                        std::shared_ptr<cache::EvictionAdviceWaiters> eviction_advice = {},
                                        std::shared_ptr<const GrantRefreshTable> grant_refresh = {},
                                        OriginBackendFactory origins = {});

/// A whole set for a staging module that runs on its own (tests, benches,
/// `connection::new_standalone_module_services`): a traffic gate that sees
/// no engine, process engines with a GPU claim registry of their own, no
/// census, eviction advice, grant renewal or origin backends.
StagingServicesPtr new_standalone_staging_services(Required<rt::Clock> clock);

/// The launch command's services over `services` (model staging under the
/// target lock, the models cache check) with `routes` for the engines;
/// `check_bind_mount` judges the model cache bind handed to the engine
/// (without it nothing is launched).
std::shared_ptr<const staging::launch::LaunchServices> new_launch_services(
    const StagingServices& services, gateway::EngineRouteTablePtr routes,
    std::function<boost::asio::awaitable<std::expected<staging::runtime::ModelMount, staging::launch::StepError>>(
        std::string host_root, std::string engine_root)>
        check_bind_mount = {});

/// Its payloads refuse a member given twice (`handle_text`).
class StagingModule final : public module::WorkerModule, public module::StrictPayloadModule {
 public:
  /// `manifest`: the node manifest as last read (empty: read at every call).
  explicit StagingModule(StagingServicesPtr services, manifest::ManifestSummaryCachePtr manifest = nullptr)
      : services_(std::move(services)), manifest_(std::move(manifest)) {}

  std::string_view name() const override { return "staging"; }
  std::span<const std::string_view> commands() const override { return kStagingCommands; }
  boost::asio::awaitable<module::ModuleResult> handle(std::string command_type, json::Value payload,
                                                      module::ModuleContextPtr ctx) override;
  /// As `handle`, after the command's payload type (if it has one) was
  /// decoded from the text, so that a member given twice is refused.
  boost::asio::awaitable<module::ModuleResult> handle_text(std::string command_type,
                                                           std::shared_ptr<const module::CommandText> text,
                                                           module::ModuleContextPtr ctx) override;
  /// The hub watcher and the cache status task of this connection, spawned
  /// on the context's executor.
  std::vector<rt::TaskHandle<void>> start(module::ModuleContextPtr ctx) override;
  /// Always available; the detail tells whether the primary cache
  /// directory can be listed.
  module::ModuleCapability capability(const module::ModuleContext& ctx) const override;

 private:
  StagingServicesPtr services_;
  manifest::ManifestSummaryCachePtr manifest_;
};

module::WorkerModulePtr new_staging_module(StagingServicesPtr services,
                                           manifest::ManifestSummaryCachePtr manifest = nullptr);

}  // namespace mrvn::staging
