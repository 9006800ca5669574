/*
 * Implements two repository sources besides the shared origin's copies: hard-linking a referenced
 * local cache, and fetching a per-file plan from the sources it lists. Each is a `StageSource`.
 * Its `prepare` sizes the work, its `fill` moves the bytes and returns a source label, and for the
 * plan `publish` moves the staged files into the snapshot. `fill_from` in repo_transfer.cpp calls
 * these in that order around a disk reservation. The plan source keeps state across the steps:
 * `prepare` records the missing files and holds the staging directory open. `fill` then shares one
 * fetch context, HTTP client and activity across up to three concurrent file fetches.
 */
#include "modules/staging/model/repo_sources.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>
#include <vector>

#include "http/http_client.hpp"
#include "lib/io_error.hpp"
#include "module/failure_kind.hpp"
#include "module/worker_events.hpp"
#include "modules/cache/copy.hpp"
#include "modules/cache/fixed_name_file.hpp"
#include "modules/staging/chunked/sidecar.hpp"
#include "modules/staging/peer/fetch.hpp"
#include "modules/staging/peer/progress.hpp"
#include "modules/staging/peer/staging_dir.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/fan_out.hpp"

namespace mrvn::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using module::FailureKind;
using module::ModuleError;

namespace {

constexpr std::size_t kPlanFetchesInFlight = 3;
constexpr std::string_view kDownloadUserAgent = "gpu-morvane-worker";

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

/// Offers each snapshot of a transfer activity as `worker:activity` of the
/// transfer's operation.
std::function<void(json::Value)> activity_sender(const arrival::RepoTransfer& t) {
  const module::ModuleContextPtr ctx = t.ctx;
  const std::optional<std::string> operation_id = t.operation_id;
  return [ctx, operation_id](json::Value snapshot) {
    module::emit_operation_activity(ctx->outbound, ctx->node_id, operation_id, std::move(snapshot));
  };
}

// ---- link from a referenced cache ------------------------------------------------

struct LinkArgs {
  fs::path source;
  fs::path dest;
  std::shared_ptr<const std::atomic<bool>> cancelled;
  std::uint64_t total = 0;
};

std::expected<void, cache::CopyError> link_on_pool(LinkArgs args) {
  std::error_code ec;
  // If the destination already exists and is the same file as the source, there is nothing to
  // link. Filesystem errors land in `ec`, and an error in `exists` simply skips this early return.
  if (fs::exists(args.dest, ec) && fs::equivalent(args.source, args.dest, ec)) return {};
  // A static never-set flag gives the linker a valid pointer when the stage has no cancel flag; it
  // outlives every call.
  static const std::atomic<bool> never{false};
  return cache::link_repo_from_referenced_cache(args.source, args.dest, args.cancelled ? args.cancelled.get() : &never,
                                                cache::LinkActivity(), args.total);
}

class ReferencedLinkSource final : public StageSource {
 public:
  ReferencedLinkSource(StageContext stage, fs::path referenced)
      : StageSource(std::move(stage)), referenced_(std::move(referenced)) {}

  std::string_view phase() const override { return "linking from referenced cache"; }
  // Linking counts as a transfer, so `fill_from` takes an operation transfer ticket for it.
  bool admitted() const override { return true; }

  asio::awaitable<arrival::ArrivalResult<std::optional<std::uint64_t>>> prepare(arrival::RepoTransfer&) override {
    // The referenced tree's full size becomes both the reservation size and the link's progress
    // total.
    total_ = co_await cache::measure_tree_on_pool(referenced_);
    co_return total_;
  }

  asio::awaitable<arrival::ArrivalResult<std::string>> fill(arrival::RepoTransfer& t,
                                                           cache::DiskReservation&) override {
    // A named value: GCC 12 destroys a braced aggregate inside co_await twice.
    LinkArgs args;
    args.source = referenced_;
    args.dest = t.repo.dir();
    args.cancelled = arrival::cancel_flag_of(stage_.operation);
    args.total = total_;
    // Hard-linking walks the filesystem, so it runs on the blocking pool.
    auto linked = co_await rt::offload(&link_on_pool, std::move(args));
    if (!linked) {
      const auto& e = linked.error();
      std::optional<FailureKind> kind;
      // Io and Step errors are storage failures, and a panicked task is a task failure. Every
      // other copy error kind carries no failure kind.
      if (e.kind() == cache::CopyError::Kind::Io || e.kind() == cache::CopyError::Kind::Step) kind = FailureKind::Storage;
      if (e.kind() == cache::CopyError::Kind::TaskPanicked) kind = FailureKind::TaskFailed;
      co_return std::unexpected(module::failure_with_kind(cache::format_copy_error(e), kind));
    }
    co_return std::string("extra");
  }

 private:
  fs::path referenced_;
  std::uint64_t total_ = 0;
};

// ---- the per-file source plan ------------------------------------------------------

// The per-file staging directory below `hub` (the hub itself entered
// without following a link from the cache root), made without following
// links; a link inside the staging tree is replaced by a directory.
IoResult<HeldDir> open_plan_staging_dir(fs::path hub, fs::path relative) {
  // Opens the hub beneath its parent, then creates the staging path relative to that open hub
  // descriptor.
  auto hub_fd = cache::open_dir_beneath(hub.parent_path(), hub.filename());
  if (!hub_fd) return std::unexpected(hub_fd.error());
  return open_staging_dir_at(hub_fd->get(), relative);
}

struct MissingFiles {
  std::vector<ModelSourcePlanFile> files;
  std::uint64_t bytes = 0;
};

// `planned` is taken by value, so files can be moved out of it into the result.
MissingFiles scan_missing(fs::path repo_dir, std::string revision, std::vector<ModelSourcePlanFile> planned) {
  MissingFiles out;
  const fs::path snapshot = repo_dir / "snapshots" / revision;
  for (auto& f : planned) {
    struct stat st {};
    const fs::path path = snapshot / f.relPath;
    // A file counts as present only if it is a regular file at `snapshots/<revision>/<relPath>`
    // with exactly the planned size. A shorter or longer file, or a link, is fetched again.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == f.sizeBytes) {
      continue;
    }
    // The sum saturates at UINT64_MAX instead of wrapping. For example, bytes = UINT64_MAX − 5
    // plus a 10-byte file wraps to 4, which is smaller, so the sum becomes UINT64_MAX.
    out.bytes = out.bytes + f.sizeBytes < out.bytes ? UINT64_MAX : out.bytes + f.sizeBytes;
    out.files.push_back(std::move(f));
  }
  return out;
}

/// What the fetches of one plan leave behind, by file index.
struct PlanFetches {
  std::vector<ModelSourcePlanFile> files;
  std::shared_ptr<const FileFetchContext> context;
  // One slot per file. It stays empty until that file's fetch finishes, then holds the fetched
  // file or its error.
  std::vector<std::optional<std::expected<FetchedFile, StagingError>>> results;
  /// The fetch whose failure ended the transfer.
  std::optional<std::size_t> failed;
};

asio::awaitable<void> fetch_into(std::shared_ptr<PlanFetches> fetches, std::size_t index) {
  // The file and context are copied out before the suspension, and the shared `fetches` keeps the
  // result slots alive while other fetches run.
  ModelSourcePlanFile file = fetches->files[index];
  std::shared_ptr<const FileFetchContext> context = fetches->context;
  auto fetched = co_await fetch_planned_model_file(std::move(file), std::move(context));
  fetches->results[index].emplace(std::move(fetched));
}

class PlannedFilesSource final : public StageSource {
 public:
  PlannedFilesSource(StageContext stage, PlannedFilesSettings settings)
      : StageSource(std::move(stage)), settings_(std::move(settings)) {}

  std::string_view phase() const override { return "transferring from LAN sources"; }

  arrival::ArrivalError refused(const cache::DiskReservationError& error) const override {
    // A reservation refusal is always reported as a storage failure, in the plan's own message
    // form.
    return plan_failed(error.to_string(), FailureKind::Storage);
  }

  asio::awaitable<arrival::ArrivalResult<std::optional<std::uint64_t>>> prepare(arrival::RepoTransfer& t) override {
    // `repo_id_` is set here, and every later message from `plan_failed` uses it. That works
    // because `fill_from` calls `prepare` before `refused`, `fill` or `publish`.
    repo_id_ = stage_.model.hfRepo;
    // The plan's file list is copied into the offloaded scan, so `settings_` keeps its own list.
    missing_ = co_await rt::offload(&scan_missing, t.repo.dir(), settings_.revision, settings_.plan.files);
    staging_dir_ = t.repo.plan_staging_dir(settings_.revision);
    // The staging directory is held open from here to the end of the transfer, and the fetches
    // write through that handle.
    auto held = co_await rt::offload(&open_plan_staging_dir, t.repo.hub(), staging_dir_.lexically_relative(t.repo.hub()));
    if (!held) {
      co_return std::unexpected(plan_failed(
          "create per-file staging directory: " + describe_staging_dir_error(held.error()), FailureKind::Storage));
    }
    staging_held_ = std::move(*held);
    // Only missing bytes are reserved. Files already complete in the snapshot take no space.
    co_return missing_.bytes;
  }

  asio::awaitable<arrival::ArrivalResult<std::string>> fill(arrival::RepoTransfer& t,
                                                           cache::DiskReservation&) override {
    http::HttpClientOptions client_options;
    client_options.connect_timeout = std::chrono::seconds(30);
    // A source that makes no useful progress for this long is given up for
    // the file's next source (the planned-file fetch hands the limit on).
    client_options.stall_timeout = settings_.download_stall_limit;
    client_options.user_agent = std::string(kDownloadUserAgent);
    auto client = http::HttpClient::create(std::move(client_options));
    if (!client) co_return std::unexpected(plan_failed("build peer transfer client: " + client.error(), FailureKind::Transfer));

    auto activity = std::make_shared<arrival::TransferActivity>(t.ctx->clock);
    activity->name = repo_id_;
    activity->total_bytes = missing_.bytes;
    activity->total_files = missing_.files.size();
    activity->operation = stage_.operation;
    activity->send = activity_sender(t);
    for (const auto& f : missing_.files) {
      fs::path partial = staging_dir_ / f.relPath;
      // Partial downloads left in the staging directory from an earlier try are measured. The
      // activity then starts each file at the bytes already present rather than at zero.
      const std::uint64_t present = co_await measure_resumable_download_progress(std::move(partial), f.sizeBytes);
      arrival::plan_file_activity(*activity, f.relPath, f.sizeBytes, present);
    }

    auto fetches = std::make_shared<PlanFetches>();
    fetches->files = missing_.files;
    fetches->results.resize(missing_.files.size());
    fetches->context = fetch_context(t, std::make_shared<const http::HttpClient>(std::move(*client)), activity);

    rt::FanOut plan;
    plan.count = fetches->files.size();
    plan.limit = kPlanFetchesInFlight;
    plan.name = "planned-file";
    // At most `kPlanFetchesInFlight` (3) files are fetched at once. Each job writes only its own
    // index of `results`.
    plan.job = [fetches](std::size_t i) { return fetch_into(fetches, i); };
    // The first failure ends the transfer and drops the other fetches.
    plan.done = [fetches](std::size_t i) {
      // `done` runs after job `i` finishes, so slot `i` is filled when it is read here.
      if (fetches->results[i]->has_value()) return true;
      fetches->failed = i;
      return false;
    };
    (void)co_await rt::fan_out(std::move(plan));
    // Only the first failure is reported; `failed` names its index.
    if (fetches->failed) {
      const StagingError& e = fetches->results[*fetches->failed]->error();
      co_return std::unexpected(plan_failed(e.to_string(), classify_stage_transfer_error(e)));
    }

    std::array<std::uint64_t, 3> kind_bytes{};
    for (std::size_t i = 0; i < fetches->results.size(); ++i) {
      auto& outcome = fetches->results[i];
      // Kind values above 2 are counted as 2, so index 2 ("upstream" in `kLabels`) collects them.
      kind_bytes[std::min<std::size_t>((*outcome)->kind, 2)] += (*outcome)->bytes;
      // Proven digests from the fetches are stored by relative path in the transfer's shared map
      // for verification to use.
      if ((*outcome)->proven) t.proven->insert_or_assign(fetches->files[i].relPath, std::move(*(*outcome)->proven));
    }
    // Peer, then origin, then upstream: the most bytes win, a later kind a tie.
    std::size_t best = 1;
    for (std::size_t kind : {std::size_t{0}, std::size_t{2}}) {
      // Starting from peer (1), origin (0) replaces it on a tie or more, then upstream (2) does
      // the same. For example, peer 100, origin 100, upstream 0 gives "origin", and 50/50/50 gives
      // "upstream".
      if (kind_bytes[kind] >= kind_bytes[best]) best = kind;
    }
    static constexpr std::array<std::string_view, 3> kLabels = {"origin", "peer", "upstream"};
    co_return std::string(kLabels[best]);
  }

  asio::awaitable<arrival::ArrivalResult<void>> publish(arrival::RepoTransfer& t) override {
    std::vector<cache::PlannedFile> files;
    // Only files found missing in `prepare` are published; files that were already complete stay
    // as they are.
    for (const auto& f : missing_.files) files.push_back(cache::PlannedFile{f.relPath, f.sizeBytes});
    auto published = co_await t.repo.publish_planned(std::move(files), staging_dir_, settings_.revision);
    if (!published) co_return std::unexpected(plan_failed(published.error(), FailureKind::Storage));
    co_return arrival::ArrivalResult<void>{};
  }

 private:
  ModuleError plan_failed(std::string text, std::optional<FailureKind> kind) const {
    return module::failure_with_kind("Model " + in_quotes(repo_id_) + " immutable source plan failed: " + text, kind);
  }

  std::shared_ptr<const FileFetchContext> fetch_context(const arrival::RepoTransfer& t,
                                                        std::shared_ptr<const http::HttpClient> client,
                                                        arrival::TransferActivityPtr activity) const {
    auto ctx = std::make_shared<FileFetchContext>(t.ctx->clock);
    ctx->client = std::move(client);
    // The fetches write through the held directory: a link planted at it or
    // above it later does not redirect them.
    ctx->staging_dir = staging_held_.path();
    // Keeping a copy of the held directory in the context keeps it open for as long as any fetch
    // holds the context.
    ctx->staging_dir_hold = staging_held_;
    ctx->repo_id = repo_id_;
    ctx->revision = settings_.revision;
    ctx->shared_origin = settings_.shared_origin;
    ctx->nfs_reader = settings_.nfs_reader;
    ctx->upstream_token = settings_.hf_token;
    ctx->module_context = t.ctx;
    ctx->activity = std::move(activity);
    ctx->pacer = stage_.operation ? stage_.operation->pacer() : nullptr;
    ctx->connection_budget = stage_.operation ? stage_.operation->connections() : nullptr;
    // The operation itself is passed as a provider of extra sources; without an operation this is
    // null.
    ctx->extra_sources = stage_.operation;
    // One renewable holder per distinct grant of a peer that names itself.
    auto grants = std::make_shared<PeerGrantCache>();
    for (const auto& f : missing_.files) {
      for (const auto& source : f.sources) {
        const auto* peer = std::get_if<PeerSource>(&source.value);
        // Peers without a named source are skipped. A grant seen earlier keeps the first file's
        // source, so each grant gets a single shared entry.
        if (peer == nullptr || !peer->source || grants->contains(peer->grant)) continue;
        grants->emplace(peer->grant, std::make_shared<GrantRefreshEntry>(*peer->source, "models", repo_id_,
                                                                         settings_.revision, peer->grant));
      }
    }
    ctx->grant_cache = std::move(grants);
    // With no stage environment, no refresh table is attached.
    if (stage_.environment) ctx->grant_refresh_table = stage_.environment->grant_refresh;
    return ctx;
  }

  PlannedFilesSettings settings_;
  std::string repo_id_;
  MissingFiles missing_;
  fs::path staging_dir_;
  HeldDir staging_held_;
};

}  // namespace

std::unique_ptr<arrival::RepoSource> referenced_link_source(StageContext stage, fs::path referenced_repo) {
  return std::make_unique<ReferencedLinkSource>(std::move(stage), std::move(referenced_repo));
}

std::unique_ptr<arrival::RepoSource> planned_files_source(StageContext stage, PlannedFilesSettings settings) {
  return std::make_unique<PlannedFilesSource>(std::move(stage), std::move(settings));
}

}  // namespace mrvn::staging
