// The model staging pipeline: makes one model present, complete and
// verified in a cache of this node, from a referenced local cache, the
// controller's per-file source plan, or a copy from a mounted shared
// origin; then verifies it, writes its ownership marker and refreshes the
// inventory.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_connect.hpp"
#include "module/failure_kind.hpp"
#include "module/worker_module.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/staging/source_plan.hpp"
#include "modules/staging/staging_module.hpp"
#include "modules/weights/marker.hpp"
#include "modules/weights/weights_error.hpp"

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

/// `worker:activity` of a stage phase: "staging_model" (kind "model",
/// named `model`) or "pulling_image" (kind "image", named `image`); any
/// other phase sends activity null.
void emit_stage_phase_activity(const module::ModuleContext& ctx, std::string_view phase, std::string_view detail,
                               std::string_view model, std::string_view image,
                               const std::optional<std::string>& operation_id);

/// The failure kind a weights failure carries: Storage for input/output,
/// Transfer for a snapshot or content mismatch, TaskFailed for a failed
/// task, else none.
std::optional<module::FailureKind> weights_failure_kind(const weights::WeightsError& error);

/// Verifies the snapshot of `repo_dir` against the model's controller
/// manifest (`full`: hash every file but those `proven` unchanged since
/// this stage checked their digest; else an unchanged verification marker
/// is accepted). A public model without a manifest passes; a private one
/// ("mrvn/...") is refused.
[[nodiscard]] boost::asio::awaitable<weights::WeightsResult<void>> verify_model_weights(
    module::ModuleContextPtr ctx, std::optional<std::string> operation_id, std::filesystem::path repo_dir,
    StageOperationPtr operation, ModelRef model, bool full,
    std::shared_ptr<const weights::ProvenDigests> proven = nullptr);

[[nodiscard]] boost::asio::awaitable<std::expected<StagedModelRoots, module::ModuleError>> stage_model(
    ModelStageRequest request);

/// A stage outside a stage operation (a launch): holds the model's primary
/// target lock while `stage_model` runs, so that it never writes beside
/// another stage or an import of the same model. Fails with the lock
/// registry's text when it is unavailable.
[[nodiscard]] boost::asio::awaitable<std::expected<StagedModelRoots, module::ModuleError>> stage_model_with_target_lock(
    model_target::ModelTargetLockRegistry& locks, ModelStageRequest request);

/// The workload census as staging takes it: the managed containers of
/// `docker` (a failed connection: no census); under the process engine
/// runtime, the live process workloads of `engines`.
WorkloadCensusFn engine_workload_census(std::shared_ptr<const docker::DockerConnection> docker,
                                        staging::runtime::ProcessEnginesPtr engines);

/// The pipeline as the stage command calls it: the primary cache check
/// (primary targets), then `stage_model`.
StageModelFn model_staging_pipeline(std::shared_ptr<const StageModelEnvironment> environment = nullptr);

}  // namespace mrvn::staging
