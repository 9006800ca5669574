/*
 * Builds the stage's view of a shared origin, picking a mounted-path or an NFS-export
 * implementation from the manifest's origin variant. The factory returned by
 * `shared_origin_backends` visits that variant and makes a `MountedOrigin` or an `NfsOrigin`. A
 * caller asks `holds` first. It records the repository directory (mounted) or its listed size
 * (NFS), and the later `incoming_bytes` and `whole_repo_source` calls read that value. Each
 * whole-repository source is a `WholeRepoCopy` subclass: `prepare` sizes the copy and `copy` moves
 * the bytes. The shared `fill` feeds copy progress into a transfer activity and turns copy
 * failures into module errors with a failure kind.
 */
#include "modules/staging/model/origin_backend.hpp"

#include <utility>

#include "lib/log.hpp"
#include "lib/overloaded.hpp"
#include "module/failure_kind.hpp"
#include "module/worker_events.hpp"
#include "modules/cache/copy.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/local.hpp"
#include "modules/cache/origin/nfs/listing.hpp"
#include "modules/staging/model/nfs_repo_fetch.hpp"
#include "modules/staging/peer/origin_copy_nfs.hpp"
#include "modules/staging/peer/progress.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using module::ModuleError;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::staging";

/// The activity of a whole-repository copy: one unnamed file from "shared".
std::shared_ptr<arrival::TransferActivity> whole_repo_activity(const arrival::RepoTransfer& t, std::uint64_t total) {
  auto activity = std::make_shared<arrival::TransferActivity>(t.ctx->clock);
  activity->name = t.repo.repo_id();
  activity->detail = "copying from shared cache";
  activity->total_bytes = total;
  activity->operation = t.operation;
  const module::ModuleContextPtr ctx = t.ctx;
  const std::optional<std::string> operation_id = t.operation_id;
  // The callback copies the context pointer and operation id, so sending a snapshot does not reach
  // back into `t`.
  activity->send = [ctx, operation_id](json::Value snapshot) {
    module::emit_operation_activity(ctx->outbound, ctx->node_id, operation_id, std::move(snapshot));
  };
  return activity;
}

cache::CopyProgress progress_into(std::shared_ptr<arrival::TransferActivity> activity) {
  return [activity](cache::CopyProgressEvent event, std::uint64_t bytes) {
    // Only bytes that are copied or found already present on resume move the activity forward;
    // discarded partials and staging resets add nothing.
    if (event != cache::CopyProgressEvent::Copied && event != cache::CopyProgressEvent::Resumed) return;
    record_whole_repo_origin_progress(*activity, SourceProgressOp::Add, bytes);
  };
}

using CopyOutcome = std::expected<void, cache::TransferError>;

/// The whole-repository copy of both kinds of origin: `copy` moves the
/// bytes, the rest (reservation, activity, failure texts) is shared.
class WholeRepoCopy : public StageSource {
 public:
  explicit WholeRepoCopy(StageContext stage) : StageSource(std::move(stage)) {}

  std::string_view phase() const override { return "copying from shared cache"; }

  asio::awaitable<arrival::ArrivalResult<std::string>> fill(arrival::RepoTransfer& t,
                                                           cache::DiskReservation& reservation) override {
    // `total_` is whatever the subclass's `prepare` set. The activity's total therefore matches
    // the size the reservation was made for.
    auto activity = whole_repo_activity(t, total_);
    CopyOutcome copied = co_await copy(t, reservation, progress_into(activity));
    if (!copied) {
      auto [text, kind] = cache::describe_copy_failure(copied.error());
      co_return std::unexpected(module::failure_with_kind(std::move(text), kind));
    }
    // The whole repository is reported as one file with an empty name from the "shared" source.
    arrival::finish_file_activity(*activity, "", "shared");
    co_return std::string("copy");
  }

 protected:
  [[nodiscard]] virtual asio::awaitable<CopyOutcome> copy(arrival::RepoTransfer& t, cache::DiskReservation& reservation,
                                                          cache::CopyProgress progress) = 0;
  // Set by `prepare` (mounted) or by the constructor from the NFS listing. It stays 0 until then.
  std::uint64_t total_ = 0;
};

// ---- a mounted path ----------------------------------------------------------------

// The size of a mounted origin's listing of the repository: its snapshot's
// files, each once (not again as the blobs its links lead to).
std::uint64_t listed_origin_bytes(fs::path host_path, std::string repo_id) {
  // If the listing fails or finds no snapshot, the size falls back to the unique bytes of the
  // repository directory on the mount.
  auto listed = cache::origin::list_path_origin_snapshots(host_path, repo_id);
  if (listed && *listed) return (*listed)->total_bytes;
  return cache::measure_tree_unique_bytes(cache::join_hub_repo_dir(host_path, repo_id));
}

class MountedRepoCopy final : public WholeRepoCopy {
 public:
  MountedRepoCopy(StageContext stage, fs::path host_path, fs::path origin_repo)
      : WholeRepoCopy(std::move(stage)), host_path_(std::move(host_path)), origin_repo_(std::move(origin_repo)) {}

  asio::awaitable<arrival::ArrivalResult<std::optional<std::uint64_t>>> prepare(arrival::RepoTransfer&) override {
    // This is a filesystem walk, so it runs on the blocking pool rather than on the coroutine's
    // executor.
    total_ = co_await rt::offload(&listed_origin_bytes, host_path_, stage_.model.hfRepo);
    co_return total_;
  }

 private:
  asio::awaitable<CopyOutcome> copy(arrival::RepoTransfer& t, cache::DiskReservation& reservation,
                                    cache::CopyProgress progress) override {
    cache::CopyOptions options;
    // Without an operation there is no pacer, and `cancel_flag_of` supplies whatever flag the
    // operation gives. The reservation pointer lets the copy account against the space reserved in
    // `fill_from`.
    options.pacer = stage_.operation ? stage_.operation->pacer() : nullptr;
    options.cancelled = arrival::cancel_flag_of(stage_.operation);
    options.reservation = &reservation;
    auto done = co_await cache::copy_repo_via_staging(origin_repo_, t.repo.dir(), std::move(progress), std::move(options));
    // Copy errors are wrapped as the copy kind of `TransferError`, so `describe_copy_failure` in
    // `fill` can give them their text and kind.
    if (!done) co_return std::unexpected(cache::TransferError::copy(std::move(done.error())));
    co_return CopyOutcome();
  }

  fs::path host_path_;
  fs::path origin_repo_;
};

class MountedOrigin final : public OriginBackend {
 public:
  explicit MountedOrigin(fs::path host_path) : host_path_(std::move(host_path)) {}

  asio::awaitable<bool> holds(std::string repo_id) override {
    // `repo_` is remembered here for `incoming_bytes` and `whole_repo_source`. Both use an empty
    // path unless `holds` ran first.
    repo_ = cache::join_hub_repo_dir(host_path_, repo_id);
    co_return co_await rt::offload([](fs::path repo) { return cache::has_resolved_snapshot(repo); }, repo_);
  }
  // Measures the whole tree, which can differ from the deduplicated listing size that `prepare`
  // later reserves.
  asio::awaitable<std::uint64_t> incoming_bytes() override { co_return co_await cache::measure_tree_on_pool(repo_); }
  std::unique_ptr<arrival::RepoSource> whole_repo_source(StageContext stage) override {
    return std::make_unique<MountedRepoCopy>(std::move(stage), host_path_, repo_);
  }
  // An empty reader: a mounted origin has no NFS reader for planned files.
  NfsPlannedFileReader planned_file_reader() const override { return {}; }

 private:
  fs::path host_path_;
  fs::path repo_;
};

// ---- an NFS export -----------------------------------------------------------------

class NfsRepoCopy final : public WholeRepoCopy {
 public:
  NfsRepoCopy(StageContext stage, manifest::SharedOrigin::Nfs origin, rt::ClockPtr clock, std::uint64_t listed)
      : WholeRepoCopy(std::move(stage)), origin_(std::move(origin)), clock_(std::move(clock)) {
    // The size comes from the listing that `holds` made, so `prepare` has nothing left to measure.
    total_ = listed;
  }

  asio::awaitable<arrival::ArrivalResult<std::optional<std::uint64_t>>> prepare(arrival::RepoTransfer&) override {
    co_return total_;
  }

 private:
  // The reservation is not handed to the NFS fetch; only the pacer and the cancel flag limit it.
  asio::awaitable<CopyOutcome> copy(arrival::RepoTransfer& t, cache::DiskReservation&,
                                    cache::CopyProgress progress) override {
    NfsRepoFetch fetch;
    fetch.origin = origin_;
    fetch.repo_id = stage_.model.hfRepo;
    fetch.repo_dir = t.repo.dir();
    fetch.progress = std::move(progress);
    fetch.pacer = stage_.operation ? stage_.operation->pacer() : nullptr;
    fetch.cancelled = arrival::cancel_flag_of(stage_.operation);
    // `clock_` drives the fetch's origin call limits and its pauses between attempts.
    co_return co_await fetch_nfs_origin_repo(std::move(fetch), clock_);
  }

  manifest::SharedOrigin::Nfs origin_;
  rt::ClockPtr clock_;
};

class NfsOrigin final : public OriginBackend {
 public:
  NfsOrigin(manifest::SharedOrigin::Nfs config, rt::ClockPtr clock)
      : config_(std::move(config)), clock_(std::move(clock)) {}

  asio::awaitable<bool> holds(std::string repo_id) override {
    // The listing has three outcomes: an error (origin unreachable, logged and treated as not
    // holding), an empty result (no snapshot), or a listing whose total is kept.
    auto listed = co_await cache::origin::nfs::list_nfs_origin_snapshots(config_, clock_, std::move(repo_id));
    if (!listed) {
      log::warn(kTarget, "shared origin unavailable — continuing without it", {{"error", listed.error()}});
      co_return false;
    }
    if (!*listed) co_return false;
    listed_bytes_ = (*listed)->total_bytes;
    co_return true;
  }
  asio::awaitable<std::uint64_t> incoming_bytes() override { co_return listed_bytes_; }
  std::unique_ptr<arrival::RepoSource> whole_repo_source(StageContext stage) override {
    return std::make_unique<NfsRepoCopy>(std::move(stage), config_, clock_, listed_bytes_);
  }
  NfsPlannedFileReader planned_file_reader() const override { return make_nfs_planned_file_reader(clock_); }

 private:
  manifest::SharedOrigin::Nfs config_;
  rt::ClockPtr clock_;
  // Set only by a successful `holds`; 0 before that or after a miss.
  std::uint64_t listed_bytes_ = 0;
};

}  // namespace

OriginBackendFactory shared_origin_backends(rt::ClockPtr clock) {
  // The returned factory keeps its own copy of `clock`. The NFS branch captures that copy by
  // reference, and it lives as long as the factory.
  return [clock](const manifest::SharedOrigin& origin) -> std::unique_ptr<OriginBackend> {
    return std::visit(
        Overloaded{
            [](const manifest::SharedOrigin::Path& path) -> std::unique_ptr<OriginBackend> {
              return std::make_unique<MountedOrigin>(path.hostPath);
            },
            [&clock](const manifest::SharedOrigin::Nfs& nfs) -> std::unique_ptr<OriginBackend> {
              return std::make_unique<NfsOrigin>(nfs, clock);
            },
        },
        origin.value);
  };
}

}  // namespace mrvn::staging
