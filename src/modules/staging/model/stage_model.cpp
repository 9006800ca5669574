/*
 * Stages one model into a cache of this node. It checks the repository id and any source plan,
 * reads the cache disks from the manifest file through rt::offload, and picks the destination
 * root: the mounted-path shared origin's host path for a shared target, else the primary disk. A
 * copy already present is verified and reused, or removed when the worker owns it and another
 * source exists. Otherwise the primary target gets make-room eviction, the first applicable source
 * is chosen, the repository transfer runs and the inventory is rescanned.
 * stage_model_with_target_lock wraps this under the model's primary target lock, and
 * model_staging_pipeline and engine_workload_census build the callables the stage command and the
 * make-room step use.
 */
#include "modules/staging/model/stage_model.hpp"

#include <dirent.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "config/engine_runtime_kind.hpp"
#include "lib/log.hpp"
#include "module/worker_events.hpp"
#include "modules/arrival/repo_transfer.hpp"
#include "modules/arrival/target_hold.hpp"
#include "modules/arrival/verify_weights.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/model_cache.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/cache/watch.hpp"
#include "modules/staging/engine/workload_census.hpp"
#include "modules/staging/inventory.hpp"
#include "modules/staging/model/make_room.hpp"
#include "modules/staging/model/origin_backend.hpp"
#include "modules/staging/model/repo_sources.hpp"
#include "modules/staging/model/stage_source.hpp"
#include "modules/staging/runtime/process_supervision.hpp"
#include "modules/weights/marker.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using module::ModuleError;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::staging";

using StageResult = std::expected<StagedModelRoots, ModuleError>;

// An empty text passes too, since all_of over no characters holds, so callers check the length
// first. The cast to unsigned char keeps isxdigit defined for bytes above 127.
bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Opening the directory stream is the test. It fails when the directory is absent or the worker
// may not read it, and the stream is closed at once because nothing is listed.
bool dir_listable(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

/// The first referenced cache root (not `own_root`) that holds a resolved
/// snapshot of the repository.
std::optional<fs::path> find_referenced_repo(std::vector<std::string> roots, std::string repo_id, fs::path own_root) {
  // Roots are tried in the manifest's order, so the first one holding a resolved snapshot wins.
  // The comparison with own_root is lexical, so only a root spelled exactly like own_root is
  // skipped.
  for (const auto& root : roots) {
    if (fs::path(root) == own_root) continue;
    const fs::path repo = cache::join_hub_repo_dir(root, repo_id);
    if (cache::has_resolved_snapshot(repo)) return repo;
  }
  return std::nullopt;
}

// Reading the manifest file blocks, so this function by value is what stage_model hands to
// rt::offload.
cache::ResolvedCacheDisks read_cache_disks(fs::path manifest_path) { return cache_disks_from_manifest_file(manifest_path); }

}  // namespace

// An explicit revision wins over the manifest's root digest. With neither, validate_source_plan
// refuses any plan, which lets choose_source dereference the result without a check.
std::optional<std::string> exact_model_revision(const ModelRef& model) {
  if (model.revision) return model.revision;
  if (model.manifest) return model.manifest->root_sha256;
  return std::nullopt;
}

std::expected<void, std::string> validate_source_plan(const ModelRef& model, const ModelSourcePlan& plan) {
  const auto revision = exact_model_revision(model);
  if (!revision) return std::unexpected("a per-file source plan requires an exact model revision");
  if (plan.files.empty()) return std::unexpected("source plan contains no files");
  // The revision may be either length whatever the files' algorithms are. A 40-digit hex revision
  // passes; 41 digits, or a 'g' anywhere, fails.
  if ((revision->size() != 40 && revision->size() != 64) || !is_hex(*revision)) {
    return std::unexpected("source plan revision must be a 40- or 64-character hexadecimal value");
  }
  // Paths are checked as canonical first, so equal texts here mean the same relative file, and
  // seen refuses the second mention.
  std::set<std::string> seen;
  for (const auto& f : plan.files) {
    if (auto ok = cache::validate_canonical_relative_path(f.relPath, "source plan file path"); !ok) {
      return std::unexpected(ok.error());
    }
    if (!seen.insert(f.relPath).second) return std::unexpected("source plan repeats file " + f.relPath);
    if (f.sources.empty()) return std::unexpected("source plan file " + f.relPath + " has no sources");
    // Any algorithm other than Sha256 is taken as git-blob-sha1, so a sha256 digest must be 64 hex
    // digits and any other digest 40.
    const bool sha256 = f.integrity.algorithm == ModelFileIntegrity::Algorithm::Sha256;
    const std::size_t length = sha256 ? 64 : 40;
    if (f.integrity.digest.size() != length || !is_hex(f.integrity.digest)) {
      return std::unexpected("source plan file " + f.relPath + " has an invalid " +
                             (sha256 ? "sha256" : "git-blob-sha1") + " digest");
    }
  }
  return {};
}

// Reads the disks itself, which blocks, so the pipeline calls it through rt::offload. The checks
// run in order: exists, listable, usable bytes. The first failure's message is returned, and an
// error from exists counts as absent.
std::optional<std::string> check_models_cache_usable(const fs::path& manifest_path,
                                                     cache::DiskReservations& reservations) {
  const std::string path = cache_disks_from_manifest_file(manifest_path).primary_disk.host_path;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return "Models cache " + in_quotes(path) + " does not exist. Configure a cache folder on the controller.";
  }
  if (!dir_listable(path)) return "Models cache " + in_quotes(path) + " is not readable by the worker.";
  // Usable bytes are counted against the reservations already taken, and a failed query is
  // reported the same as zero space.
  const auto usable = cache::query_usable_disk_bytes(reservations, path);
  if (!usable || *usable == 0) {
    return "Models cache " + in_quotes(path) + " has no usable space. GPU Morvane keeps 100 MiB free for the OS.";
  }
  return std::nullopt;
}

namespace {

/// What the stage found before choosing its source.
struct StageFindings {
  // A resolved snapshot of the repository in another read-only root, found before anything is
  // written.
  std::optional<fs::path> referenced;
  /// The configured origin (none for a shared-target stage).
  std::unique_ptr<OriginBackend> origin;
  // Set only after the hub directory exists, by asking the origin. It stays false when there is no
  // origin.
  bool origin_holds = false;
};

/// The bytes the stage brings in, as the make-room step counts them: 0
/// unless the disk has a budget.
asio::awaitable<std::uint64_t> incoming_bytes(const ModelStageRequest& r, const std::optional<double>& budget_gb,
                                              StageFindings& found) {
  // Without a positive budget nothing is sized, so the referenced tree is never walked and the
  // origin is never asked.
  if (!budget_gb || *budget_gb <= 0) co_return 0;
  // The first estimate that applies wins: the measured referenced tree, then the origin's count,
  // then the manifest total, then the plan's file sizes.
  if (found.referenced) co_return co_await cache::measure_tree_on_pool(*found.referenced);
  if (found.origin_holds) co_return co_await found.origin->incoming_bytes();
  if (r.model.manifest) co_return r.model.manifest->total_size;
  std::uint64_t sum = 0;
  if (r.model.downloadable && r.source_plan) {
    // Saturating sum: with sum at UINT64_MAX-5 and a 10-byte file, the test holds and sum becomes
    // UINT64_MAX instead of wrapping. Models that are not downloadable, or have no plan, count as
    // 0.
    for (const auto& f : r.source_plan->files) sum = sum > UINT64_MAX - f.sizeBytes ? UINT64_MAX : sum + f.sizeBytes;
  }
  co_return sum;
}

/// The workload census, then the make-room step; neither fails the stage.
asio::awaitable<void> make_room(const ModelStageRequest& r, const fs::path& root, const cache::ResolvedCacheDisks& disks,
                                StageFindings& found) {
  const StageModelEnvironment* env = r.environment.get();
  std::optional<std::vector<std::string>> census;
  if (env != nullptr && env->census) {
    auto taken = co_await env->census();
    if (taken) {
      census = std::move(*taken);
    } else {
      log::warn(kTarget, "workload census failed", {{"error", taken.error()}});
    }
  }
  // A census comes only from env, so past this check env is non-null for the fields read below. A
  // missing or failed census skips eviction, and the stage goes on.
  if (!census) {
    log::warn(kTarget, "runtime inventory unavailable — skipping cache eviction");
    co_return;
  }
  MakeRoomRequest request;
  request.ctx = r.ctx;
  request.root = root;
  request.budget_gb = disks.primary_disk.budget_gb;
  request.census = std::move(*census);
  // Incoming bytes are measured only after a census was taken, and only with the disk's budget.
  request.incoming = co_await incoming_bytes(r, request.budget_gb, found);
  request.advice = env->eviction_advice;
  request.target_locks = env->target_locks;
  request.cache = env->cache;
  (void)co_await make_room_for_model(std::move(request));
}

/// A copy already in the cache: verified, it is the stage's result; when
/// it fails its verification and another way to stage it exists, the
/// worker's own copy goes. None: the stage goes on.
asio::awaitable<std::optional<StageResult>> reuse_present_copy(const ModelStageRequest& r,
                                                               const cache::ModelCacheRepo& repo,
                                                               const StagedModelRoots& roots, bool restageable) {
  const std::string& repo_id = r.model.hfRepo;
  std::vector<cache::PlannedFile> required;
  std::optional<std::string> revision;
  // With a plan, presence is judged on every planned file and its size under the exact revision.
  // Without a plan, repo.present gets no file list and no revision.
  if (r.source_plan) {
    for (const auto& f : r.source_plan->files) required.push_back(cache::PlannedFile{f.relPath, f.sizeBytes});
    revision = exact_model_revision(r.model);
  }
  if (!co_await repo.present(std::move(required), std::move(revision))) co_return std::nullopt;
  // A present copy is verified before reuse. On success it is stamped as used, leftovers of
  // replaced revisions go, and the roots are the stage's result.
  auto verified = co_await arrival::verify_model_weights(r.ctx, r.operation_id, repo.dir(), r.operation, repo_id,
                                                         r.model.manifest, false);
  if (verified) {
    co_await repo.stamp_used();
    co_await repo.remove_replaced_leftovers();
    co_return StageResult(roots);
  }
  const std::string why = weights::format_weights_error(verified.error());
  // The copy is removed only when it is the worker's own and some other way to stage exists.
  // Otherwise the verification failure, with its failure kind, ends the stage and the copy stays.
  bool owned = false;
  if (restageable) owned = co_await repo.owned();
  if (!owned) {
    co_return StageResult(std::unexpect, module::failure_with_kind("Model " + in_quotes(repo_id) +
                                                                        " failed manifest verification: " + why,
                                                                    arrival::weights_failure_kind(verified.error())));
  }
  log::warn(kTarget, "local copy of " + in_quotes(repo_id) + " failed manifest verification (" + why +
                         ") — re-staging from a referenced cache or the shared origin");
  // The marker goes first, then the owned copy. If the removal fails the stage fails, rather than
  // filling over what is left.
  co_await repo.remove_verification_marker();
  if (auto removed = co_await repo.remove_owned(); !removed) {
    co_return StageResult(std::unexpect,
                          ModuleError::failed("Model " + in_quotes(repo_id) + " failed manifest verification (" + why +
                                              ") and its local copy could not be removed: " + removed.error()));
  }
  // None here means the failed copy is gone and the stage fills the repository anew.
  co_return std::nullopt;
}

using ChosenSource = std::expected<std::unique_ptr<arrival::RepoSource>, ModuleError>;

/// Where the model comes from: the first way that applies.
ChosenSource choose_source(const ModelStageRequest& r, StageFindings& found,
                           const std::optional<manifest::SharedOrigin>& shared_origin,
                           const OriginBackendFactory& origins) {
  const std::string& repo_id = r.model.hfRepo;
  const StageContext stage{r.model, r.operation, r.environment};
  // A referenced copy is taken before everything else, even a source plan.
  if (found.referenced) return referenced_link_source(stage, *found.referenced);
  if (r.source_plan) {
    PlannedFilesSettings settings;
    settings.plan = *r.source_plan;
    // The dereference relies on validate_source_plan, which stage_model runs first and which
    // refuses a plan without an exact revision.
    settings.revision = *exact_model_revision(r.model);
    settings.hf_token = r.hf_token;
    settings.shared_origin = shared_origin;
    // A backend is built from the factory only for its planned-file reader, apart from
    // found.origin, which a shared target does not have.
    if (shared_origin) settings.nfs_reader = origins(*shared_origin)->planned_file_reader();
    settings.download_stall_limit = r.download_stall_limit;
    return planned_files_source(stage, std::move(settings));
  }
  // A direct download without a plan is refused here, before the origin is considered.
  if (r.model.downloadable && r.direct_download) {
    return std::unexpected(ModuleError::failed("Model " + in_quotes(repo_id) + " requires an immutable controller source plan"));
  }
  if (found.origin_holds) return found.origin->whole_repo_source(stage);
  // A downloadable model that the origin lacks gets a message naming the origin. Without an
  // origin, the next branch gives the plan message instead.
  if (r.model.downloadable && found.origin) {
    return std::unexpected(ModuleError::failed(
        "Model " + in_quotes(repo_id) + " is absent from the shared origin and no immutable source plan was supplied"));
  }
  if (r.model.downloadable) {
    return std::unexpected(ModuleError::failed("Model " + in_quotes(repo_id) + " requires an immutable controller source plan"));
  }
  return std::unexpected(ModuleError::failed(
      "Model " + in_quotes(repo_id) + " (source " + r.model.source +
      ") cannot be downloaded by this worker and is absent from the shared origin cache. Stage it on the controller "
      "(Models → Import / Download) so the shared cache holds it, then relaunch."));
}

}  // namespace

asio::awaitable<StageResult> stage_model(ModelStageRequest r) {
  const std::string& repo_id = r.model.hfRepo;
  // Checked before the id is joined into any path.
  if (!cache::is_safe_repo_id(repo_id)) co_return std::unexpected(ModuleError::failed("invalid repository id " + in_quotes(repo_id)));
  // Texts of the plan name paths below: check them before any is used.
  if (r.source_plan) {
    if (auto valid = validate_source_plan(r.model, *r.source_plan); !valid) {
      co_return std::unexpected(ModuleError::failed("Model " + in_quotes(repo_id) + " immutable source plan failed: " +
                                                    valid.error()));
    }
  }
  const cache::ResolvedCacheDisks disks = co_await rt::offload(&read_cache_disks, r.ctx->manifest_path);
  const manifest::SharedOrigin::Path* path_origin =
      disks.shared_origin ? std::get_if<manifest::SharedOrigin::Path>(&disks.shared_origin->value) : nullptr;
  fs::path root;
  // A shared target writes into the origin's host path, so it needs a Path origin. Any other
  // origin kind, or none, fails here.
  if (r.target_shared) {
    if (path_origin == nullptr) {
      co_return std::unexpected(ModuleError::failed("Shared downloads require a writable mounted-path origin on this node"));
    }
    root = path_origin->hostPath;
  } else {
    root = disks.primary_disk.host_path;
  }
  const cache::ModelCacheRepo repo(root, repo_id);
  if (!co_await repo.root_readable()) {
    co_return std::unexpected(ModuleError::failed("Models destination " + in_quotes(root.string()) +
                                                  " is not readable by the worker."));
  }
  // No usable space fails before any directory is created.
  const auto usable = co_await repo.usable_bytes(r.environment->cache->reservations);
  if (!usable || *usable == 0) {
    co_return std::unexpected(ModuleError::failed("Models destination " + in_quotes(root.string()) + " has no usable space."));
  }
  // The engine root is always the primary disk's container path, even when the host root is the
  // shared origin.
  const StagedModelRoots roots{root, disks.primary_disk.container_path};
  // The environment's factory wins. Without one, the default backends run on the cache tables'
  // clock.
  const OriginBackendFactory origins =
      r.environment->origins ? r.environment->origins : shared_origin_backends(r.environment->cache->clock);
  StageFindings found;
  found.referenced = co_await rt::offload(&find_referenced_repo, disks.read_only_roots, repo_id, root);
  // A shared target gets no origin backend, since its root already is the origin's path.
  if (disks.shared_origin && !r.target_shared) found.origin = origins(*disks.shared_origin);

  // What a killed removal of this repository left.
  co_await repo.remove_removal_leftover();
  // True when something other than the present copy could refill the repository. Only then may
  // reuse_present_copy remove an owned copy that fails verification.
  const bool restageable = found.origin || found.referenced || r.source_plan;
  if (auto reused = co_await reuse_present_copy(r, repo, roots, restageable)) co_return std::move(*reused);

  // The hub is created only after the reuse check, so a reused copy causes no write.
  if (auto made = co_await repo.create_hub(); !made) {
    co_return std::unexpected(ModuleError::failed("create primary hub: " + made.error()));
  }
  // The origin is asked only once the reuse has failed and the hub exists.
  if (found.origin) found.origin_holds = co_await found.origin->holds(repo_id);
  // A shared target never evicts.
  if (!r.target_shared) co_await make_room(r, root, disks, found);

  ChosenSource source = choose_source(r, found, disks.shared_origin, origins);
  if (!source) co_return std::unexpected(std::move(source.error()));
  arrival::RepoTransfer transfer(repo);
  transfer.ctx = r.ctx;
  transfer.operation_id = r.operation_id;
  transfer.operation = r.operation;
  transfer.reservations = r.environment->cache->reservations;
  // Read just before the transfer, after any removal of a failed owned copy, so the transfer's
  // removal rule sees the directory as it is now.
  transfer.repo_existed = co_await repo.exists();
  auto transferred = co_await arrival::run_repo_transfer(transfer, **source);
  // The transfer's error wraps a ModuleError, which is taken out here.
  if (!transferred) co_return std::unexpected(std::move(transferred.error()).error());
  // Every successful transfer is followed by a rescan built from all the resolved disks.
  cache::InventoryScanInput input = cache::inventory_input_from_disks(disks);
  co_await refresh_model_inventory(std::move(input), r.environment->cache);
  co_return roots;
}

asio::awaitable<StageResult> stage_model_with_target_lock(model_target::ModelTargetLockRegistry& locks,
                                                          ModelStageRequest request) {
  // The lock is taken on the model's primary target.
  const model_target::ModelTarget target{request.model.hfRepo, model_target::ModelTargetStore::Primary};
  auto lock = arrival::target_lock(locks, target);
  if (!lock) co_return std::unexpected(std::move(lock.error()).error());
  // A launch has no operation to cancel it: the wait takes as long as the
  // writer before it.
  auto hold = co_await arrival::hold_target(std::move(*lock), target.repo_id, request.environment->cache->self_writes,
                                            nullptr);
  if (!hold) co_return std::unexpected(std::move(hold.error()).error());
  // The hold is a local, so it lasts until stage_model finishes and the coroutine frame ends.
  co_return co_await stage_model(std::move(request));
}

namespace {

// By value for rt::offload; the shared pointer keeps the reservations alive during the pool call.
std::optional<std::string> check_cache_on_pool(fs::path manifest_path, cache::DiskReservationsPtr reservations) {
  return check_models_cache_usable(manifest_path, *reservations);
}

asio::awaitable<std::expected<void, ModuleError>> run_pipeline(StageModelRequest request,
                                                                std::shared_ptr<const StageModelEnvironment> environment) {
  const StageResourcesPayload& p = request.payload;
  // Only primary targets check the primary cache here. Shared targets get their checks inside
  // stage_model.
  if (p.targetStorage == StageTargetStorage::Primary) {
    auto unusable =
        co_await rt::offload(&check_cache_on_pool, request.ctx->manifest_path, environment->cache->reservations);
    if (unusable) {
      co_return std::unexpected(ModuleError::failed(std::move(*unusable)));
    }
  }
  ModelStageRequest stage;
  stage.ctx = request.ctx;
  stage.model = p.model;
  stage.hf_token = p.hfToken;
  stage.operation_id = p.operationId;
  stage.source_plan = p.sourcePlan;
  stage.operation = request.operation;
  stage.direct_download = p.directDownload;
  stage.target_shared = p.targetStorage == StageTargetStorage::Shared;
  stage.environment = std::move(environment);
  auto staged = co_await stage_model(std::move(stage));
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  co_return std::expected<void, ModuleError>{};
}

}  // namespace

namespace {

asio::awaitable<std::expected<std::vector<std::string>, std::string>> take_census(
    std::shared_ptr<const docker::DockerConnection> docker, staging::runtime::ProcessEnginesPtr engines) {
  // Under the process runtime the census lists the live process workloads, and docker is not
  // consulted.
  if (config::engine_runtime_kind() == config::EngineRuntimeKind::Process) {
    co_return co_await staging::runtime::describe_live_process_workloads(std::move(engines));
  }
  // A null connection reads "no Docker client", and a connection that converts to false gives its
  // own error. Either way the census fails, and make_room skips eviction.
  if (!docker || !*docker) co_return std::unexpected(docker ? docker->error() : std::string("no Docker client"));
  co_return co_await staging::engine::census_managed_containers(**docker);
}

}  // namespace

WorkloadCensusFn engine_workload_census(std::shared_ptr<const docker::DockerConnection> docker,
                                        staging::runtime::ProcessEnginesPtr engines) {
  // The lambda holds shared copies of both, so each census call can use them after this function
  // returns.
  return [docker, engines] { return take_census(docker, engines); };
}

StageModelFn model_staging_pipeline(std::shared_ptr<const StageModelEnvironment> environment) {
  // run_pipeline takes the request by value, so its coroutine frame owns a copy that outlives the
  // caller's reference.
  return [environment](const StageModelRequest& request) { return run_pipeline(request, environment); };
}

}  // namespace mrvn::staging
