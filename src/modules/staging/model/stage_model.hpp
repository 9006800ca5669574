// The model staging pipeline: makes one model present, complete and
// verified in a cache of this node, from a referenced local cache, the
// controller's per-file source plan, or a copy from a shared origin, each a
// source of the repository transfer (modules/arrival/repo_transfer.hpp);
// then refreshes the inventory.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_connect.hpp"
#include "module/worker_module.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/staging/model/stage_environment.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/staging/runtime/process_workloads.hpp"
#include "modules/staging/source_plan.hpp"

namespace mrvn::staging {

/// A peer or upstream download that receives nothing for this long ends
/// its attempt.
inline constexpr std::chrono::milliseconds kDownloadStallLimit = std::chrono::seconds(60);

struct ModelStageRequest {
  module::ModuleContextPtr ctx;
  ModelRef model;
  std::optional<std::string> hf_token;
  std::optional<std::string> operation_id;
  std::optional<ModelSourcePlan> source_plan;
  /// The registered operation (its pacer, connections and extra sources);
  /// none for a launch.
  StageOperationPtr operation;
  bool direct_download = false;
  bool target_shared = false;
  /// What the process's stages share. Required.
  std::shared_ptr<const StageModelEnvironment> environment;
  /// The stall limit of the plan's downloads.
  std::chrono::milliseconds download_stall_limit = kDownloadStallLimit;
};

/// Where the staged model lies: the cache root on the host and the
/// engine-side path of the primary cache disk.
struct StagedModelRoots {
  std::filesystem::path host_root;
  std::string engine_root;
};

/// The model's `revision`, else its manifest's root digest, else none.
std::optional<std::string> exact_model_revision(const ModelRef& model);

/// Checks a source plan before any of its texts names a path: an exact
/// revision of 40 or 64 hexadecimal digits; files with canonical relative
/// paths, none repeated, each with a source and a digest of its algorithm's
/// length.
[[nodiscard]] std::expected<void, std::string> validate_source_plan(const ModelRef& model,
                                                                    const ModelSourcePlan& plan);

/// The primary cache exists, can be listed and has usable space; else the
/// message why not.
std::optional<std::string> check_models_cache_usable(const std::filesystem::path& manifest_path,
                                                     cache::DiskReservations& reservations);

/// Makes the model present, complete and verified. The caller holds the
/// model's target (a stage operation's hold, or
/// `stage_model_with_target_lock`).
[[nodiscard]] boost::asio::awaitable<std::expected<StagedModelRoots, module::ModuleError>> stage_model(
    ModelStageRequest request);

/// A stage outside a stage operation (a launch): holds the model's primary
/// target while `stage_model` runs, so that it never writes beside another
/// stage or an import of the same model. Fails with the lock registry's
/// text when it is unavailable.
[[nodiscard]] boost::asio::awaitable<std::expected<StagedModelRoots, module::ModuleError>> stage_model_with_target_lock(
    model_target::ModelTargetLockRegistry& locks, ModelStageRequest request);

/// The workload census as staging takes it: the managed containers of
/// `docker` (a failed connection: no census); under the process engine
/// runtime, the live process workloads of `engines`.
WorkloadCensusFn engine_workload_census(std::shared_ptr<const docker::DockerConnection> docker,
                                        staging::runtime::ProcessEnginesPtr engines);

/// The pipeline as the stage command calls it over `environment`
/// (required): the primary cache check (primary targets), then
/// `stage_model`.
StageModelFn model_staging_pipeline(std::shared_ptr<const StageModelEnvironment> environment);

}  // namespace mrvn::staging
