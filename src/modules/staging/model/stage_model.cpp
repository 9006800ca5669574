#include "modules/staging/model/stage_model.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <set>
#include <system_error>

#include "http/http_client.hpp"
#include "lib/log.hpp"
#include "module/worker_events.hpp"
#include "modules/cache/copy.hpp"
#include "modules/cache/fixed_name_file.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/model_cache.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/purge.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/cache/watch.hpp"
#include "modules/staging/chunked/sidecar.hpp"
#include "modules/staging/engine/workload_census.hpp"
#include "modules/staging/inventory.hpp"
#include "modules/staging/model/make_room.hpp"
#include "modules/staging/model/nfs_repo_fetch.hpp"
#include "modules/cache/origin/local.hpp"
#include "modules/cache/origin/nfs/listing.hpp"
#include "modules/staging/peer/fetch.hpp"
#include "modules/staging/peer/origin_copy_nfs.hpp"
#include "modules/staging/peer/progress.hpp"
#include "modules/staging/peer/staging_dir.hpp"
#include "modules/staging/runtime/engine_runtime_kind.hpp"
#include "modules/staging/runtime/process_supervision.hpp"
#include "modules/weights/marker.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/fan_out.hpp"

namespace mrvn::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using module::FailureKind;
using module::ModuleError;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::staging";
constexpr std::size_t kPlanFetchesInFlight = 3;
constexpr std::string_view kDownloadUserAgent = "gpu-morvane-worker";

using StageResult = std::expected<StagedModelRoots, ModuleError>;
using PhaseResult = std::expected<std::string, ModuleError>;  // the source label

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

bool dir_listable(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

}  // namespace

std::optional<FailureKind> weights_failure_kind(const weights::WeightsError& e) {
  switch (e.kind()) {
    case weights::WeightsError::Kind::Io:
      return FailureKind::Storage;
    case weights::WeightsError::Kind::Snapshot:
    case weights::WeightsError::Kind::Mismatch:
      return FailureKind::Transfer;
    case weights::WeightsError::Kind::TaskFailed:
      return FailureKind::TaskFailed;
    default:
      return std::nullopt;
  }
}

namespace {

ModuleError with_kind(std::string text, std::optional<FailureKind> kind) {
  return module::failure_with_kind(std::move(text), kind);
}

std::shared_ptr<const std::atomic<bool>> cancel_flag_of(const StageOperationPtr& op) {
  return op ? std::shared_ptr<const std::atomic<bool>>(op, &op->cancel_flag()) : nullptr;
}

bool holds_resolved_snapshot(fs::path repo) { return cache::has_resolved_snapshot(repo); }

struct ReferencedRepo {
  fs::path repo_dir;
};

std::optional<ReferencedRepo> find_referenced_repo(cache::ResolvedCacheDisks disks, std::string repo_id,
                                                   fs::path own_root) {
  for (const auto& root : disks.read_only_roots) {
    if (fs::path(root) == own_root) continue;
    const fs::path repo = cache::join_hub_repo_dir(root, repo_id);
    if (cache::has_resolved_snapshot(repo)) return ReferencedRepo{repo};
  }
  return std::nullopt;
}

/// Offers each snapshot of a transfer activity as `worker:activity` of the
/// stage's operation.
std::function<void(json::Value)> activity_sender(const ModelStageRequest& r) {
  const module::ModuleContextPtr ctx = r.ctx;
  const std::optional<std::string> operation_id = r.operation_id;
  return [ctx, operation_id](json::Value snapshot) {
    module::emit_operation_activity(ctx->outbound, ctx->node_id, operation_id, std::move(snapshot));
  };
}

ModuleError reservation_refused(const cache::DiskReservationError& error) {
  return with_kind(error.to_string(), cache::classify_reservation_error(error));
}

struct LinkArgs {
  fs::path source;
  fs::path dest;
  std::shared_ptr<const std::atomic<bool>> cancelled;
  std::uint64_t total = 0;
};

std::expected<void, cache::CopyError> link_on_pool(LinkArgs args) {
  std::error_code ec;
  if (fs::exists(args.dest, ec) && fs::equivalent(args.source, args.dest, ec)) return {};
  static const std::atomic<bool> never{false};
  return cache::link_repo_from_referenced_cache(args.source, args.dest, args.cancelled ? args.cancelled.get() : &never,
                                                cache::LinkActivity(), args.total);
}

// The size of a mounted origin's listing of the repository: its snapshot's
// files, each once (not again as the blobs its links lead to).
std::uint64_t listed_origin_bytes(fs::path host_path, std::string repo_id) {
  auto listed = cache::origin::list_path_origin_snapshots(host_path, repo_id);
  if (listed && *listed) return (*listed)->total_bytes;
  return cache::measure_tree_unique_bytes(cache::join_hub_repo_dir(host_path, repo_id));
}

asio::awaitable<PhaseResult> link_from_referenced(const ModelStageRequest& r, const cache::ModelCacheRepo& repo,
                                                  const fs::path& source) {
  emit_stage_phase_activity(*r.ctx, "staging_model", "linking from referenced cache", r.model.hfRepo, "",
                            r.operation_id);
  const std::uint64_t total = co_await cache::measure_tree_on_pool(source);
  auto reservation = co_await repo.reserve(r.environment->cache->reservations, total);
  if (!reservation) co_return std::unexpected(reservation_refused(reservation.error()));
  std::optional<StageOperation::TransferGuard> ticket;
  if (r.operation) {
    auto admitted = begin_operation_transfer(r.operation);
    if (!admitted) co_return std::unexpected(ModuleError::failed(admitted.error()));
    ticket.emplace(std::move(*admitted));
  }
  // A named value: GCC 12 destroys a braced aggregate inside co_await twice.
  LinkArgs args;
  args.source = source;
  args.dest = repo.dir();
  args.cancelled = cancel_flag_of(r.operation);
  args.total = total;
  auto linked = co_await rt::offload(link_on_pool, std::move(args));
  if (!linked) {
    const auto& e = linked.error();
    std::optional<FailureKind> kind;
    if (e.kind() == cache::CopyError::Kind::Io || e.kind() == cache::CopyError::Kind::Step) kind = FailureKind::Storage;
    if (e.kind() == cache::CopyError::Kind::TaskPanicked) kind = FailureKind::TaskFailed;
    co_return std::unexpected(with_kind(cache::format_copy_error(e), kind));
  }
  co_return std::string("extra");
}

/// From a mounted origin (`origin_repo`) or else the NFS origin.
asio::awaitable<PhaseResult> copy_from_shared(const ModelStageRequest& r, const cache::ModelCacheRepo& repo,
                                              const std::optional<fs::path>& origin_repo,
                                              const manifest::SharedOrigin::Nfs* nfs_origin, std::uint64_t total) {
  emit_stage_phase_activity(*r.ctx, "staging_model", "copying from shared cache", r.model.hfRepo, "", r.operation_id);
  const fs::path& repo_dir = repo.dir();
  auto reservation = co_await repo.reserve(r.environment->cache->reservations, total);
  if (!reservation) co_return std::unexpected(reservation_refused(reservation.error()));
  auto activity = std::make_shared<TransferActivity>();
  activity->name = r.model.hfRepo;
  activity->detail = "copying from shared cache";
  activity->total_bytes = total;
  activity->operation = r.operation;
  activity->send = activity_sender(r);
  cache::CopyOptions options;
  options.pacer = r.operation ? r.operation->pacer() : nullptr;
  options.cancelled = cancel_flag_of(r.operation);
  options.reservation = &*reservation;
  cache::CopyProgress progress = [activity](cache::CopyProgressEvent event, std::uint64_t bytes) {
    if (event != cache::CopyProgressEvent::Copied && event != cache::CopyProgressEvent::Resumed) return;
    record_whole_repo_origin_progress(*activity, SourceProgressOp::Add, bytes);
  };
  std::expected<void, cache::TransferError> copied;
  if (origin_repo) {
    auto done = co_await cache::copy_repo_via_staging(*origin_repo, repo_dir, std::move(progress), std::move(options));
    if (!done) copied = std::unexpected(cache::TransferError::copy(std::move(done.error())));
  } else {
    NfsRepoFetch fetch;
    fetch.origin = *nfs_origin;
    fetch.repo_id = r.model.hfRepo;
    fetch.repo_dir = repo_dir;
    fetch.progress = std::move(progress);
    fetch.pacer = std::move(options.pacer);
    fetch.cancelled = std::move(options.cancelled);
    copied = co_await fetch_nfs_origin_repo(std::move(fetch));
  }
  if (!copied) {
    auto [text, kind] = cache::describe_copy_failure(copied.error());
    co_return std::unexpected(with_kind(std::move(text), kind));
  }
  finish_file_activity(*activity, "", "shared");
  co_return std::string("copy");
}

struct MissingFiles {
  std::vector<ModelSourcePlanFile> files;
  std::uint64_t bytes = 0;
};

/// The planned files not yet in the revision's snapshot with their size.
MissingFiles scan_missing(fs::path repo_dir, std::string revision, std::vector<ModelSourcePlanFile> planned) {
  MissingFiles out;
  const fs::path snapshot = repo_dir / "snapshots" / revision;
  for (auto& f : planned) {
    struct stat st {};
    const fs::path path = snapshot / f.relPath;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == f.sizeBytes) {
      continue;
    }
    out.bytes = out.bytes + f.sizeBytes < out.bytes ? UINT64_MAX : out.bytes + f.sizeBytes;
    out.files.push_back(std::move(f));
  }
  return out;
}

// The per-file staging directory below `hub` (the hub itself entered
// without following a link from the cache root), made without following
// links; a link inside the staging tree is replaced by a directory.
IoResult<HeldDir> open_plan_staging_dir(fs::path hub, fs::path relative) {
  auto hub_fd = cache::open_dir_beneath(hub.parent_path(), hub.filename());
  if (!hub_fd) return std::unexpected(hub_fd.error());
  return open_staging_dir_at(hub_fd->get(), relative);
}

/// What the fetches of one plan leave behind, by file index.
struct PlanFetches {
  std::vector<ModelSourcePlanFile> files;
  std::shared_ptr<const FileFetchContext> context;
  std::vector<std::optional<std::expected<FetchedFile, StagingError>>> results;
  /// The fetch whose failure ended the transfer.
  std::optional<std::size_t> failed;
};

asio::awaitable<void> fetch_into(std::shared_ptr<PlanFetches> fetches, std::size_t index) {
  ModelSourcePlanFile file = fetches->files[index];
  std::shared_ptr<const FileFetchContext> context = fetches->context;
  auto fetched = co_await fetch_planned_model_file(std::move(file), std::move(context));
  fetches->results[index].emplace(std::move(fetched));
}

// `proven` receives the files whose SHA-256 the fetch proved.
asio::awaitable<PhaseResult> transfer_planned_files(const ModelStageRequest& r, const cache::ModelCacheRepo& repo,
                                                    const std::optional<manifest::SharedOrigin>& origin,
                                                    weights::ProvenDigests& proven) {
  emit_stage_phase_activity(*r.ctx, "staging_model", "transferring from LAN sources", r.model.hfRepo, "",
                            r.operation_id);
  const ModelSourcePlan& plan = *r.source_plan;
  const std::string revision = *exact_model_revision(r.model);
  const auto plan_failed = [&r](std::string text, std::optional<FailureKind> kind) {
    return with_kind("Model " + in_quotes(r.model.hfRepo) + " immutable source plan failed: " + text, kind);
  };

  const fs::path& hub = repo.hub();
  MissingFiles scanned = co_await rt::offload(&scan_missing, repo.dir(), revision, plan.files);
  const std::vector<ModelSourcePlanFile>& missing = scanned.files;
  const std::uint64_t missing_bytes = scanned.bytes;
  const fs::path staging_dir = repo.plan_staging_dir(revision);
  auto staging_held = co_await rt::offload(&open_plan_staging_dir, hub, staging_dir.lexically_relative(hub));
  if (!staging_held) {
    co_return std::unexpected(plan_failed("create per-file staging directory: " + describe_staging_dir_error(staging_held.error()), FailureKind::Storage));
  }
  auto reservation = co_await repo.reserve(r.environment->cache->reservations, missing_bytes);
  if (!reservation) co_return std::unexpected(plan_failed(reservation.error().to_string(), FailureKind::Storage));

  http::HttpClientOptions client_options;
  client_options.connect_timeout = std::chrono::seconds(30);
  // A source that stops sending fails the attempt as a transport failure:
  // the retry window, then the file's next source, take over.
  client_options.stall_timeout = r.download_stall_limit;
  client_options.user_agent = std::string(kDownloadUserAgent);
  auto client = http::HttpClient::create(std::move(client_options));
  if (!client) co_return std::unexpected(plan_failed("build peer transfer client: " + client.error(), FailureKind::Transfer));

  auto activity = std::make_shared<TransferActivity>();
  activity->name = r.model.hfRepo;
  activity->total_bytes = missing_bytes;
  activity->total_files = missing.size();
  activity->operation = r.operation;
  activity->send = activity_sender(r);
  for (const auto& f : missing) {
    fs::path partial = staging_dir / f.relPath;
    const std::uint64_t present = co_await measure_resumable_download_progress(std::move(partial), f.sizeBytes);
    plan_file_activity(*activity, f.relPath, f.sizeBytes, present);
  }
  auto fetch_ctx = std::make_shared<FileFetchContext>();
  fetch_ctx->client = std::make_shared<const http::HttpClient>(std::move(*client));
  // The fetches write through the held directory: a link planted at it or
  // above it later does not redirect them.
  fetch_ctx->staging_dir = staging_held->path();
  fetch_ctx->staging_dir_hold = *staging_held;
  fetch_ctx->repo_id = r.model.hfRepo;
  fetch_ctx->revision = revision;
  fetch_ctx->shared_origin = origin;
  fetch_ctx->nfs_reader = make_nfs_planned_file_reader();
  fetch_ctx->upstream_token = r.hf_token;
  fetch_ctx->module_context = r.ctx;
  fetch_ctx->activity = activity;
  fetch_ctx->pacer = r.operation ? r.operation->pacer() : nullptr;
  fetch_ctx->connection_budget = r.operation ? r.operation->connections() : nullptr;
  fetch_ctx->extra_sources = r.operation;
  // One renewable holder per distinct grant of a peer that names itself.
  auto grants = std::make_shared<PeerGrantCache>();
  for (const auto& f : missing) {
    for (const auto& source : f.sources) {
      const auto* peer = std::get_if<PeerSource>(&source.value);
      if (peer == nullptr || !peer->source || grants->contains(peer->grant)) continue;
      grants->emplace(peer->grant, std::make_shared<GrantRefreshEntry>(*peer->source, "models", r.model.hfRepo,
                                                                       revision, peer->grant));
    }
  }
  fetch_ctx->grant_cache = std::move(grants);
  if (r.environment) fetch_ctx->grant_refresh_table = r.environment->grant_refresh;
  std::shared_ptr<const FileFetchContext> shared_ctx = fetch_ctx;

  auto fetches = std::make_shared<PlanFetches>();
  fetches->files = missing;
  fetches->results.resize(missing.size());
  fetches->context = std::move(shared_ctx);
  rt::FanOut fan;
  fan.count = missing.size();
  fan.limit = kPlanFetchesInFlight;
  fan.name = "planned-file";
  fan.job = [fetches](std::size_t i) { return fetch_into(fetches, i); };
  // The first failure ends the transfer and drops the other fetches.
  fan.done = [fetches](std::size_t i) {
    if (fetches->results[i]->has_value()) return true;
    fetches->failed = i;
    return false;
  };
  (void)co_await rt::fan_out(std::move(fan));
  if (fetches->failed) {
    const StagingError& e = fetches->results[*fetches->failed]->error();
    co_return std::unexpected(plan_failed(e.to_string(), classify_stage_transfer_error(e)));
  }
  std::array<std::uint64_t, 3> kind_bytes{};
  for (std::size_t i = 0; i < missing.size(); ++i) {
    auto& outcome = *fetches->results[i];
    kind_bytes[std::min<std::size_t>(outcome->kind, 2)] += outcome->bytes;
    if (outcome->proven) proven.insert_or_assign(missing[i].relPath, std::move(*outcome->proven));
  }

  std::vector<cache::PlannedFile> publish;
  for (const auto& f : missing) publish.push_back(cache::PlannedFile{f.relPath, f.sizeBytes});
  auto published = co_await repo.publish_planned(std::move(publish), staging_dir, revision);
  if (!published) co_return std::unexpected(plan_failed(published.error(), FailureKind::Storage));

  // Peer, then origin, then upstream: the most bytes win, a later kind a tie.
  std::size_t best = 1;
  for (std::size_t kind : {std::size_t{0}, std::size_t{2}}) {
    if (kind_bytes[kind] >= kind_bytes[best]) best = kind;
  }
  static constexpr std::array<std::string_view, 3> kLabels = {"origin", "peer", "upstream"};
  co_return std::string(kLabels[best]);
}

/// The snapshot directory refs/main names, else the repository directory.
fs::path resolved_snapshot_dir(fs::path repo_dir) {
  if (auto revision = cache::read_main_ref_revision(repo_dir)) {
    std::error_code ec;
    if (fs::is_directory(repo_dir / "snapshots" / *revision, ec)) return repo_dir / "snapshots" / *revision;
  }
  return repo_dir;
}

cache::ResolvedCacheDisks read_cache_disks(fs::path manifest_path) { return cache_disks_from_manifest_file(manifest_path); }

std::optional<std::string> check_cache_on_pool(fs::path manifest_path, cache::DiskReservationsPtr reservations) {
  return check_models_cache_usable(manifest_path, *reservations);
}

}  // namespace

std::optional<std::string> exact_model_revision(const ModelRef& model) {
  if (model.revision) return model.revision;
  if (model.manifest) return model.manifest->root_sha256;
  return std::nullopt;
}

std::expected<void, std::string> validate_source_plan(const ModelRef& model, const ModelSourcePlan& plan) {
  const auto revision = exact_model_revision(model);
  if (!revision) return std::unexpected("a per-file source plan requires an exact model revision");
  if (plan.files.empty()) return std::unexpected("source plan contains no files");
  if ((revision->size() != 40 && revision->size() != 64) || !is_hex(*revision)) {
    return std::unexpected("source plan revision must be a 40- or 64-character hexadecimal value");
  }
  std::set<std::string> seen;
  for (const auto& f : plan.files) {
    if (auto ok = weights::validate_canonical_relative_path(f.relPath, "source plan file path"); !ok) {
      return std::unexpected(ok.error());
    }
    if (!seen.insert(f.relPath).second) return std::unexpected("source plan repeats file " + f.relPath);
    if (f.sources.empty()) return std::unexpected("source plan file " + f.relPath + " has no sources");
    const bool sha256 = f.integrity.algorithm == ModelFileIntegrity::Algorithm::Sha256;
    const std::size_t length = sha256 ? 64 : 40;
    if (f.integrity.digest.size() != length || !is_hex(f.integrity.digest)) {
      return std::unexpected("source plan file " + f.relPath + " has an invalid " +
                             (sha256 ? "sha256" : "git-blob-sha1") + " digest");
    }
  }
  return {};
}

std::optional<std::string> check_models_cache_usable(const fs::path& manifest_path,
                                                     cache::DiskReservations& reservations) {
  const std::string path = cache_disks_from_manifest_file(manifest_path).primary_disk.host_path;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return "Models cache " + in_quotes(path) + " does not exist. Configure a cache folder on the controller.";
  }
  if (!dir_listable(path)) return "Models cache " + in_quotes(path) + " is not readable by the worker.";
  const auto usable = cache::query_usable_disk_bytes(reservations, path);
  if (!usable || *usable == 0) {
    return "Models cache " + in_quotes(path) + " has no usable space. GPU Morvane keeps 100 MiB free for the OS.";
  }
  return std::nullopt;
}

void emit_stage_phase_activity(const module::ModuleContext& ctx, std::string_view phase, std::string_view detail,
                               std::string_view model, std::string_view image,
                               const std::optional<std::string>& operation_id) {
  std::optional<json::Value> activity;
  if (phase == "staging_model" || phase == "pulling_image") {
    json::Value snapshot = json::Value::object();
    snapshot["kind"] = phase == "staging_model" ? "model" : "image";
    snapshot["name"] = std::string(phase == "staging_model" ? model : image);
    snapshot["detail"] = std::string(detail);
    snapshot["updatedAt"] = module::unix_time_millis();
    activity = std::move(snapshot);
  }
  module::emit_operation_activity(ctx.outbound, ctx.node_id, operation_id, std::move(activity));
}

asio::awaitable<weights::WeightsResult<void>> verify_model_weights(module::ModuleContextPtr ctx,
                                                                   std::optional<std::string> operation_id,
                                                                   fs::path repo_dir, StageOperationPtr operation,
                                                                   ModelRef model, bool full,
                                                                   std::shared_ptr<const weights::ProvenDigests> proven) {
  if (!model.manifest) {
    if (model.hfRepo.starts_with("mrvn/")) {
      co_return std::unexpected(weights::WeightsError::refused(
          "Private model " + in_quotes(model.hfRepo) +
          " is missing its controller manifest; refusing to use unverified private weights"));
    }
    co_return weights::WeightsResult<void>{};
  }
  const fs::path snapshot = co_await rt::offload(&resolved_snapshot_dir, repo_dir);
  emit_stage_phase_activity(*ctx, "staging_model", "verifying weights", model.hfRepo, "", operation_id);
  std::optional<StageOperation::TransferGuard> ticket;
  if (operation) {
    auto admitted = begin_operation_transfer(operation);
    if (!admitted) co_return std::unexpected(weights::WeightsError::cancelled());
    ticket.emplace(std::move(*admitted));
  }
  weights::VerifyTask task;
  task.manifest = *model.manifest;
  task.repo_dir = repo_dir;
  task.snapshot_root = snapshot;
  task.skip_marker = full;
  task.node_id = ctx->node_id;
  task.cancelled = cancel_flag_of(operation);
  task.proven = std::move(proven);
  co_return co_await weights::verify_snapshot_weights(std::move(task));
}

/// The bytes the stage brings in, as the make-room step counts them: 0
/// unless the disk has a budget.
asio::awaitable<std::uint64_t> incoming_bytes(const ModelStageRequest& r, const std::optional<double>& budget_gb,
                                              const fs::path* referenced, const std::optional<fs::path>& origin_repo,
                                              const std::optional<std::uint64_t>& nfs_listed_bytes) {
  if (!budget_gb || *budget_gb <= 0) co_return 0;
  if (referenced != nullptr) co_return co_await cache::measure_tree_on_pool(*referenced);
  if (origin_repo) co_return co_await cache::measure_tree_on_pool(*origin_repo);
  if (nfs_listed_bytes) co_return *nfs_listed_bytes;
  if (r.model.manifest) co_return r.model.manifest->total_size;
  std::uint64_t sum = 0;
  if (r.model.downloadable && r.source_plan) {
    for (const auto& f : r.source_plan->files) sum = sum > UINT64_MAX - f.sizeBytes ? UINT64_MAX : sum + f.sizeBytes;
  }
  co_return sum;
}

/// The workload census, then the make-room step; neither fails the stage.
asio::awaitable<void> make_room(const ModelStageRequest& r, const fs::path& root, const cache::ResolvedCacheDisks& disks,
                                const fs::path* referenced, const std::optional<fs::path>& origin_repo,
                                std::optional<std::uint64_t> nfs_listed_bytes) {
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
  if (!census) {
    log::warn(kTarget, "runtime inventory unavailable — skipping cache eviction");
    co_return;
  }
  MakeRoomRequest request;
  request.ctx = r.ctx;
  request.root = root;
  request.budget_gb = disks.primary_disk.budget_gb;
  request.census = std::move(*census);
  request.incoming = co_await incoming_bytes(r, request.budget_gb, referenced, origin_repo, nfs_listed_bytes);
  request.advice = env->eviction_advice;
  request.target_locks = env->target_locks;
  request.cache = env->cache;
  (void)co_await make_room_for_model(std::move(request));
}

asio::awaitable<StageResult> stage_model(ModelStageRequest r) {
  // Without the process's environment a stage works on tables of its own.
  if (!r.environment) r.environment = std::make_shared<const StageModelEnvironment>();
  const std::string& repo_id = r.model.hfRepo;
  if (!cache::is_usable_repo_id(repo_id)) co_return std::unexpected(ModuleError::failed("invalid repository id " + in_quotes(repo_id)));
  // Texts of the plan name paths below: check them before any is used.
  if (r.source_plan) {
    if (auto valid = validate_source_plan(r.model, *r.source_plan); !valid) {
      co_return std::unexpected(ModuleError::failed("Model " + in_quotes(repo_id) + " immutable source plan failed: " +
                                                    valid.error()));
    }
  }
  cache::RepoSelfWriteGuard self_write = cache::begin_repo_self_write(r.environment->cache->self_writes, repo_id);

  const cache::ResolvedCacheDisks disks = co_await rt::offload(&read_cache_disks, r.ctx->manifest_path);
  const manifest::SharedOrigin::Path* path_origin =
      disks.shared_origin ? std::get_if<manifest::SharedOrigin::Path>(&disks.shared_origin->value) : nullptr;
  fs::path root;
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
  const auto usable = co_await repo.usable_bytes(r.environment->cache->reservations);
  if (!usable || *usable == 0) {
    co_return std::unexpected(ModuleError::failed("Models destination " + in_quotes(root.string()) + " has no usable space."));
  }
  const fs::path& repo_dir = repo.dir();
  const StagedModelRoots roots{root, disks.primary_disk.container_path};
  const std::optional<ReferencedRepo> referenced = co_await rt::offload(&find_referenced_repo, disks, repo_id, root);

  // Origin usable for a copy: a mounted path that holds a resolved snapshot.
  std::optional<fs::path> origin_repo;
  if (path_origin != nullptr && !r.target_shared) {
    const fs::path candidate = cache::join_hub_repo_dir(path_origin->hostPath, repo_id);
    if (co_await rt::offload(&holds_resolved_snapshot, candidate)) origin_repo = candidate;
  }
  const bool origin_configured = disks.shared_origin.has_value() && !r.target_shared;
  const manifest::SharedOrigin::Nfs* nfs_origin =
      origin_configured ? std::get_if<manifest::SharedOrigin::Nfs>(&disks.shared_origin->value) : nullptr;

  // What a killed removal of this repository left.
  co_await repo.remove_removal_leftover();
  std::vector<cache::PlannedFile> required;
  std::optional<std::string> required_revision;
  if (r.source_plan) {
    for (const auto& f : r.source_plan->files) required.push_back(cache::PlannedFile{f.relPath, f.sizeBytes});
    required_revision = exact_model_revision(r.model);
  }
  if (co_await repo.present(std::move(required), std::move(required_revision))) {
    auto verified = co_await verify_model_weights(r.ctx, r.operation_id, repo_dir, r.operation, r.model, false);
    if (verified) {
      co_await repo.stamp_used();
      co_await repo.remove_replaced_leftovers();
      co_return roots;
    }
    const std::string why = weights::format_weights_error(verified.error());
    const bool restageable = origin_configured || referenced || r.source_plan;
    bool owned = false;
    if (restageable) owned = co_await repo.owned();
    if (!owned) {
      co_return std::unexpected(
          with_kind("Model " + in_quotes(repo_id) + " failed manifest verification: " + why, weights_failure_kind(verified.error())));
    }
    log::warn(kTarget, "local copy of " + in_quotes(repo_id) + " failed manifest verification (" + why +
                           ") — re-staging from a referenced cache or the shared origin");
    co_await repo.remove_verification_marker();
    if (auto removed = co_await repo.remove_owned(); !removed) {
      co_return std::unexpected(ModuleError::failed("Model " + in_quotes(repo_id) + " failed manifest verification (" + why +
                                                    ") and its local copy could not be removed: " + removed.error()));
    }
  }

  if (auto made = co_await repo.create_hub(); !made) {
    co_return std::unexpected(ModuleError::failed("create primary hub: " + made.error()));
  }
  // The NFS origin's listing of the repository: its size, and whether it
  // can be copied whole from there.
  std::optional<std::uint64_t> nfs_listed_bytes;
  if (nfs_origin != nullptr) {
    auto listed = co_await cache::origin::nfs::list_nfs_origin_snapshots(*nfs_origin, repo_id);
    if (!listed) {
      log::warn(kTarget, "shared origin unavailable — continuing without it", {{"error", listed.error()}});
    } else if (*listed) {
      nfs_listed_bytes = (*listed)->total_bytes;
    }
  }
  if (!r.target_shared) {
    co_await make_room(r, root, disks, referenced ? &referenced->repo_dir : nullptr, origin_repo, nfs_listed_bytes);
  }
  const bool repo_existed = co_await repo.exists();

  PhaseResult phase = std::unexpected(ModuleError::failed(""));
  // Files whose digest the transfer proved: the check after publication
  // compares them with the manifest instead of reading them again.
  auto proven = std::make_shared<weights::ProvenDigests>();
  if (referenced) {
    phase = co_await link_from_referenced(r, repo, referenced->repo_dir);
  } else if (r.source_plan) {
    phase = co_await transfer_planned_files(r, repo, disks.shared_origin, *proven);
  } else if (r.model.downloadable && r.direct_download) {
    phase = std::unexpected(ModuleError::failed("Model " + in_quotes(repo_id) + " requires an immutable controller source plan"));
  } else if (origin_repo) {
    fs::path origin_root = path_origin->hostPath;
    std::string listed_repo = repo_id;
    const std::uint64_t total = co_await rt::offload(listed_origin_bytes, std::move(origin_root), std::move(listed_repo));
    phase = co_await copy_from_shared(r, repo, origin_repo, nullptr, total);
  } else if (nfs_listed_bytes) {
    phase = co_await copy_from_shared(r, repo, std::nullopt, nfs_origin, *nfs_listed_bytes);
  } else if (r.model.downloadable && origin_configured) {
    phase = std::unexpected(ModuleError::failed("Model " + in_quotes(repo_id) +
                                                " is absent from the shared origin and no immutable source plan was supplied"));
  } else if (r.model.downloadable) {
    phase = std::unexpected(ModuleError::failed("Model " + in_quotes(repo_id) + " requires an immutable controller source plan"));
  } else {
    phase = std::unexpected(ModuleError::failed(
        "Model " + in_quotes(repo_id) + " (source " + r.model.source +
        ") cannot be downloaded by this worker and is absent from the shared origin cache. Stage it on the controller "
        "(Models → Import / Download) so the shared cache holds it, then relaunch."));
  }
  if (!phase) co_return std::unexpected(std::move(phase.error()));

  if (!co_await repo.has_resolved_snapshot()) {
    co_return std::unexpected(ModuleError::failed("Model " + in_quotes(repo_id) + " staging failed: incomplete after copy/download."));
  }
  auto verified =
      co_await verify_model_weights(r.ctx, r.operation_id, repo_dir, r.operation, r.model, true, std::move(proven));
  if (!verified) {
    co_await repo.remove_verification_marker();
    // Only what this stage created or what the worker owns is removed: a
    // directory that held other revisions or belongs to someone else stays.
    bool removable = !repo_existed;
    if (!removable) removable = co_await repo.owned();
    if (removable) (void)co_await repo.remove_owned();
    co_return std::unexpected(with_kind("Model " + in_quotes(repo_id) + " failed manifest verification after staging: " +
                                            weights::format_weights_error(verified.error()),
                                        weights_failure_kind(verified.error())));
  }
  co_await repo.stamp_used();
  (void)co_await repo.write_marker(r.ctx->node_id, *phase);
  cache::InventoryScanInput input = cache::inventory_input_from_disks(disks);
  co_await refresh_model_inventory(std::move(input), r.environment->cache);
  co_return roots;
}

asio::awaitable<StageResult> stage_model_with_target_lock(model_import::ModelTargetLockRegistry& locks,
                                                          ModelStageRequest request) {
  const model_import::ModelTarget target{request.model.hfRepo, model_import::ModelTargetStore::Primary};
  auto mutex = locks.get_model_target_lock(target);
  if (!mutex) co_return std::unexpected(ModuleError::failed(mutex.error()));
  model_import::ModelTargetHold hold = co_await model_import::lock_model_target(*mutex);
  co_return co_await stage_model(std::move(request));
}

namespace {

asio::awaitable<std::expected<void, ModuleError>> run_pipeline(StageModelRequest request,
                                                                std::shared_ptr<const StageModelEnvironment> environment) {
  const StageResourcesPayload& p = request.payload;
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
    std::shared_ptr<const docker::DockerConnection> docker, engine_runtime::ProcessEnginesPtr engines) {
  if (engine_runtime::engine_runtime_kind() == engine_runtime::EngineRuntimeKind::Process) {
    co_return co_await engine_runtime::describe_live_process_workloads(std::move(engines));
  }
  if (!docker || !*docker) co_return std::unexpected(docker ? docker->error() : std::string("no Docker client"));
  co_return co_await engine::census_managed_containers(**docker);
}

}  // namespace

WorkloadCensusFn engine_workload_census(std::shared_ptr<const docker::DockerConnection> docker,
                                        engine_runtime::ProcessEnginesPtr engines) {
  return [docker, engines] { return take_census(docker, engines); };
}

StageModelFn model_staging_pipeline(std::shared_ptr<const StageModelEnvironment> environment) {
  if (!environment) environment = std::make_shared<const StageModelEnvironment>();
  return [environment](const StageModelRequest& request) { return run_pipeline(request, environment); };
}

}  // namespace mrvn::staging
