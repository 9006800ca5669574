/*
 * Builds the staging services and the module that routes each staging command to its handler.
 * new_staging_services creates the shared registries and tables once and wires the model stage
 * pipeline and engine image stage into them. Launch services reuse the same lock registry,
 * environment and cache tables, so stages started by launches and by stage commands contend for
 * the same model target locks. handle_text checks a payload's shape with the command's decoder
 * before handle dispatches on the command type. start spawns two tasks: one reaps old process
 * engines, clears the primary cache's leftovers and unmarked publications, then watches it; the
 * other tracks cache status.
 */
#include "modules/staging/staging_module.hpp"

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "lib/log.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/purge.hpp"
#include "modules/staging/cache_status.hpp"
#include "modules/staging/cache_utils.hpp"
#include "modules/staging/delete/delete_commands.hpp"
#include "modules/staging/evict_stale.hpp"
#include "modules/staging/inspect/inspect_commands.hpp"
#include "modules/staging/inventory.hpp"
#include "modules/staging/launch/launch_recipe.hpp"
#include "modules/staging/model/stage_model.hpp"
#include "config/engine_runtime_kind.hpp"
#include "modules/staging/runtime/process_supervision.hpp"
#include "modules/staging/runtime/process_workloads.hpp"
#include "modules/staging/seed/seed_model.hpp"
#include "modules/staging/stage_commands.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging {

namespace asio = boost::asio;
using module::ModuleError;
using module::ModuleResult;

StagingServicesPtr new_staging_services(Required<rt::Clock> clock, Required<traffic::TrafficGate> gate,
                                        Required<staging::runtime::ProcessEngines> process_engines,
                                        WorkloadCensusFn census,
                                        std::shared_ptr<cache::EvictionAdviceWaiters> eviction_advice,
                                        std::shared_ptr<const GrantRefreshTable> grant_refresh,
                                        OriginBackendFactory origins) {
  // The registries and tables are created once here and shared by pointer. Every command handled
  // by this services object works on the same operations, locks and caches.
  auto services = std::make_shared<StagingServices>(StagingServices{
      .traffic_gate = gate,
      .operations = std::make_shared<StageOperationRegistry>(gate.shared()),
      .target_locks = std::make_shared<model_target::ModelTargetLockRegistry>(),
      .cache_status = std::make_shared<CacheStatusStore>(),
      .cache = std::make_shared<cache::CacheTables>(clock.shared()),
      .process_engines = process_engines,
      .engine_metrics = std::make_shared<engine_metrics::EngineMetricsRegistry>()});
  // The environment points at the same target locks and cache tables as the services, so the model
  // stage pipeline sees the same locks as the stage commands.
  auto environment = std::make_shared<StageModelEnvironment>();
  environment->census = std::move(census);
  environment->eviction_advice = std::move(eviction_advice);
  environment->target_locks = services->target_locks;
  environment->grant_refresh = grant_refresh;
  environment->cache = services->cache;
  environment->origins = std::move(origins);
  services->environment = environment;
  services->stage_model = model_staging_pipeline(std::move(environment));
  services->engine_images.grant_refresh = std::move(grant_refresh);
  // The lambda is stored inside services itself, so it captures a weak pointer; a shared one would
  // make services own itself. Once services is gone, the call goes ahead with default engine image
  // services.
  services->stage_engine_image = [services = std::weak_ptr<StagingServices>(services)](
                                     module::ModuleContextPtr ctx, StageEngine engine, std::string operation_id) {
    auto held = services.lock();
    EngineImageServices images = held ? held->engine_images : EngineImageServices{};
    return stage_engine_for_operation(std::move(ctx), std::move(images), std::move(engine), std::move(operation_id));
  };
  return services;
}

// Builds standalone services with a gate of its own, holding a fresh route table and relay
// counter, and process engines with a fresh GPU claim registry. The remaining dependencies take
// their defaults.
StagingServicesPtr new_standalone_staging_services(Required<rt::Clock> clock) {
  auto gate = std::make_shared<traffic::TrafficGate>(std::make_shared<gateway::EngineRouteTable>(),
                                                     std::make_shared<gateway::EngineRelayCounter>(), clock);
  auto engines =
      staging::runtime::new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(clock.shared()), clock.shared());
  return new_staging_services(clock, std::move(gate), std::move(engines));
}

namespace {

// Only the error text is kept; a payload that decodes is discarded here and decoded again by its
// handler.
template <class T>
std::optional<std::string> decode_error(const json::Node& payload) {
  auto decoded = json::read<T>(payload);
  if (decoded) return std::nullopt;
  return decoded.error().message();
}

/// The decoder's text for a payload of `command` that does not decode.
std::optional<std::string> payload_error(std::string_view command, const json::Node& payload) {
  if (command == "cmd:stage_resources") return decode_error<StageResourcesPayload>(payload);
  if (command == "cmd:cancel_stage_resources") return decode_error<StageControlCommand>(payload);
  if (command == "cmd:update_stage_limits") return decode_error<StageOperationLimits>(payload);
  if (command == "cmd:extend_stage_sources") return decode_error<ExtendStageSourcesPayload>(payload);
  if (command == "cmd:update_inference_pressure") return decode_error<traffic::InferencePressure>(payload);
  if (command == "cmd:describe_model_files") return decode_error<DescribeModelFilesPayload>(payload);
  if (command == "cmd:seed_model_to_origin") return decode_error<SeedModelPayload>(payload);
  return std::nullopt;
}

// Eviction advice is filled in only when an environment is present. The other fields are copied
// from the services.
CacheChangeServices cache_change_services(const StagingServices& services) {
  CacheChangeServices out(services.cache, services.process_engines);
  out.target_locks = services.target_locks;
  out.docker = services.engine_images.docker;
  if (services.environment) out.eviction_advice = services.environment->eviction_advice;
  out.cache_status = services.cache_status;
  return out;
}

}  // namespace

asio::awaitable<ModuleResult> StagingModule::handle_text(std::string command_type,
                                                         std::shared_ptr<const module::CommandText> text,
                                                         module::ModuleContextPtr ctx) {
  std::optional<std::string> refused;
  {
    const json::Node root(text->document());
    // The payload node is read out of the parsed document to check its shape before any Value is
    // handed to a handler.
    const json::Node payload = root.member("payload", text->payload());
    refused = payload_error(command_type, payload);
  }
  // A refused payload never reaches handle. It comes back as bad_payload with the decoder's text.
  if (refused) co_return std::unexpected(ModuleError::bad_payload(std::move(*refused)));
  json::Value payload = text->payload();
  co_return co_await handle(std::move(command_type), std::move(payload), std::move(ctx));
}

asio::awaitable<ModuleResult> StagingModule::handle(std::string command_type, json::Value payload,
                                                    module::ModuleContextPtr ctx) {
  // The local copy of the pointer keeps the services alive for the whole coroutine, even across
  // suspensions.
  StagingServicesPtr services = services_;
  if (command_type == "cmd:stage_resources") {
    co_return co_await run_stage_resources(services, std::move(payload), std::move(ctx));
  }
  if (command_type == "cmd:cancel_stage_resources") {
    co_return co_await run_cancel_stage_resources(services, std::move(payload), std::move(ctx));
  }
  if (command_type == "cmd:list_stage_operations") co_return list_stage_operations(*services);
  if (command_type == "cmd:update_stage_limits") co_return update_stage_limits(*services, payload);
  if (command_type == "cmd:extend_stage_sources") co_return extend_stage_sources(*services, payload);
  if (command_type == "cmd:update_inference_pressure") co_return update_inference_pressure(*services, payload);
  // Without launch services, this command falls through to the loop below and is reported as
  // unavailable.
  if (command_type == "cmd:launch_recipe" && services->launch) {
    co_return co_await staging::launch::run_launch_recipe(std::move(payload), std::move(ctx), *services->launch);
  }
  if (command_type == "cmd:seed_model_to_origin") {
    co_return co_await seed_model_to_origin(std::move(ctx), std::move(payload), services->traffic_gate,
                                            services->cache);
  }
  if (command_type == "cmd:refresh_cache_status") {
    co_return co_await refresh_cache_status(services->cache_status, services->cache, std::move(ctx));
  }
  if (command_type == "cmd:describe_model_files") {
    co_return co_await describe_model_files(services->target_locks, std::move(payload), std::move(ctx));
  }
  if (command_type == "cmd:probe_origin") {
    cache::NfsOriginAccessPtr nfs = services->cache->nfs_access->get();
    co_return co_await probe_origin(std::move(payload), std::move(ctx), std::move(nfs));
  }
  if (command_type == "cmd:pull_inventory") {
    co_return pull_inventory(payload, services->read_containers, *services->cache_status,
                             *services->cache->inventory);
  }
  if (command_type == "cmd:scan_model_caches") {
    co_return co_await scan_model_caches(services->host_path_allowed, std::move(ctx));
  }
  if (command_type == "cmd:list_unowned_models") co_return co_await list_unowned_models(std::move(ctx));
  if (command_type == "cmd:evict_stale") {
    co_return co_await evict_stale(cache_change_services(*services), std::move(payload), std::move(ctx));
  }
  if (command_type == "cmd:delete_unowned_model") {
    co_return co_await delete_unowned_model(cache_change_services(*services), std::move(payload), std::move(ctx));
  }
  if (command_type == "cmd:delete_cached_model") {
    co_return co_await delete_cached_model(cache_change_services(*services), std::move(payload), std::move(ctx));
  }
  if (command_type == "cmd:delete_cached_model_files") {
    co_return co_await delete_cached_model_files(cache_change_services(*services), std::move(payload),
                                                 std::move(ctx));
  }
  if (command_type == "cmd:delete_origin_model") {
    co_return co_await delete_origin_model(std::move(payload), std::move(ctx), services->cache);
  }
  for (std::string_view owned : kStagingCommands) {
    // Only the launch is left, when these services carry none.
    if (owned == command_type) co_return std::unexpected(ModuleError::unavailable(std::string(module::kNotInThisBuild)));
  }
  // A command outside kStagingCommands is refused with its name in the text.
  co_return std::unexpected(ModuleError::unavailable("staging owns no command " + command_type));
}

namespace {

/// A stage killed, or cut off by a power loss, between its publication and
/// its marker reaching the disk left its model with the pending mark and
/// no marker: each such model gets its marker now, unless a writer holds
/// it (whose stage marks it).
asio::awaitable<void> settle_unmarked_models(model_target::ModelTargetLockRegistryPtr locks, std::filesystem::path hub,
                                             std::string node_id) {
  // The directory scan runs on the blocking pool. Each name found is then handled one at a time.
  const std::vector<std::string> names = co_await rt::offload(&cache::find_unmarked_publications, hub);
  for (const std::string& name : names) {
    const std::optional<std::string> repo_id = cache::parse_repo_dir_name(name);
    // A directory name that does not parse as a repository id is skipped.
    if (!repo_id) continue;
    // A model whose target is held is left alone, since the stage holding it marks it.
    const std::optional<model_target::ModelTargetHold> hold = try_hold_primary_target(locks, *repo_id);
    if (!hold) continue;
    std::filesystem::path repo_dir = hub / name;
    // The log line is written only when finish_unmarked_publication reports that it wrote a
    // marker.
    if (co_await rt::offload(&cache::finish_unmarked_publication, std::move(repo_dir), *repo_id, node_id)) {
      log::info("gpu_morvane_worker::staging", "marked a model whose marker an interrupted stage lost",
                {{"model", *repo_id}});
    }
  }
}

/// Under the process runtime the engines an earlier worker left running are
/// killed first (their records are in the runtime directory's state file).
asio::awaitable<void> reap_then_watch_hub(staging::runtime::ProcessEnginesPtr engines, module::ModuleContextPtr ctx,
                                         cache::CacheTablesPtr tables, model_target::ModelTargetLockRegistryPtr locks) {
  // The reaping happens only under the process engine runtime. A reap failure is logged and
  // startup continues.
  if (config::engine_runtime_kind() == config::EngineRuntimeKind::Process) {
    auto state_file = staging::runtime::process_workloads_file(ctx->runtime_dir);
    auto reaped = co_await staging::runtime::reap_previous_process_workloads(std::move(engines), std::move(state_file));
    if (!reaped) {
      log::warn("gpu_morvane_worker::staging", "earlier process workloads could not be reaped",
                {{"error", reaped.error().message}});
    }
  }
  // What removals killed with an earlier worker left in the primary cache.
  const std::filesystem::path hub =
      cache::join_hub_dir(cache_disks_from_manifest_file(ctx->manifest_path).primary_disk.host_path);
  // Leftovers are removed before unmarked models are settled, and the hub watch starts only after
  // both.
  co_await rt::offload([](std::filesystem::path dir) { cache::remove_removed_dir_leftovers(dir); }, hub);
  co_await settle_unmarked_models(std::move(locks), hub, ctx->node_id);
  co_await run_model_hub_watch(std::move(ctx), std::move(tables));
}

}  // namespace

// Both tasks run on the context's executor, and their handles go back to the caller under the
// names given.
std::vector<rt::TaskHandle<void>> StagingModule::start(module::ModuleContextPtr ctx) {
  std::vector<rt::TaskHandle<void>> tasks;
  tasks.push_back(rt::spawn(ctx->executor, reap_then_watch_hub(services_->process_engines, ctx, services_->cache,
                                                               services_->target_locks),
                            "model-hub-watch"));
  tasks.push_back(rt::spawn(ctx->executor, run_cache_status_task(services_->cache_status, services_->cache, ctx), "cache-status"));
  return tasks;
}

module::ModuleCapability StagingModule::capability(const module::ModuleContext& ctx) const {
  // A manifest summary cache, when present, supplies the manifest and local models path. Otherwise
  // the manifest file is read directly.
  const std::string dir =
      (manifest_ ? cache_disks_from_manifest(manifest_->manifest(ctx.manifest_path).get(),
                                             manifest_->local_models_path(ctx.manifest_path))
                 : cache_disks_from_manifest_file(ctx.manifest_path))
          .primary_disk.host_path;
  std::error_code ec;
  // Every branch reports the module under "staging" with true, and only the text differs among a
  // missing directory, an unreadable one and a ready cache.
  if (!std::filesystem::exists(dir, ec)) return {"staging", true, "primary cache dir missing: " + dir};
  // Opening the directory is what tests readability; the listing is closed at once without being
  // read.
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return {"staging", true, "primary cache dir not readable: " + dir};
  ::closedir(listing);
  return {"staging", true, "cache ready: " + dir};
}

namespace {

// Stages a model for a launch under the shared target lock registry. A failure is reduced to its
// text, and a success to the host root and the engine root.
asio::awaitable<std::expected<staging::launch::StagedModelRoots, std::string>> stage_for_launch(
    model_target::ModelTargetLockRegistryPtr locks, std::shared_ptr<const StageModelEnvironment> environment,
    ModelRef model, std::optional<std::string> hf_token, std::optional<ModelSourcePlan> plan,
    module::ModuleContextPtr ctx) {
  ModelStageRequest request;
  request.ctx = std::move(ctx);
  request.model = std::move(model);
  request.hf_token = std::move(hf_token);
  request.source_plan = std::move(plan);
  request.environment = std::move(environment);
  auto staged = co_await stage_model_with_target_lock(*locks, std::move(request));
  if (!staged) co_return std::unexpected(staged.error().text());
  co_return staging::launch::StagedModelRoots{staged->host_root.string(), staged->engine_root};
}

}  // namespace

std::shared_ptr<const staging::launch::LaunchServices> new_launch_services(
    const StagingServices& services, gateway::EngineRouteTablePtr routes,
    staging::launch::CheckBindMountFn check_bind_mount) {
  auto launch = std::make_shared<staging::launch::LaunchServices>(services.process_engines, services.engine_metrics);
  launch->steps.check_bind_mount = std::move(check_bind_mount);
  launch->routes = std::move(routes);
  // The check captures the reservations pointer, so it reads the same disk reservations that seeds
  // and stages record.
  launch->steps.check_models_cache = [reservations = services.cache->reservations](const module::ModuleContext& ctx) {
    return check_models_cache_usable(ctx.manifest_path, *reservations);
  };
  // The lambda captures the lock registry and environment by shared pointer, so launch stages
  // outlive any one services lookup.
  launch->steps.stage_model = [locks = services.target_locks, environment = services.environment](
                                  ModelRef model, std::optional<std::string> hf_token,
                                  std::optional<ModelSourcePlan> plan, module::ModuleContextPtr ctx) {
    return stage_for_launch(locks, environment, std::move(model), std::move(hf_token), std::move(plan),
                            std::move(ctx));
  };
  // The engine image services are copied into the lambda when the launch services are built.
  launch->steps.stage_engine_image = [images = services.engine_images](std::string image,
                                                                       std::optional<LanRegistrySource> source,
                                                                       module::ModuleContextPtr ctx) {
    return stage_engine_image(std::move(ctx), images, std::move(image), std::move(source), std::nullopt);
  };
  return launch;
}

module::WorkerModulePtr new_staging_module(StagingServicesPtr services, manifest::ManifestSummaryCachePtr manifest) {
  return std::make_shared<StagingModule>(std::move(services), std::move(manifest));
}

}  // namespace mrvn::staging
