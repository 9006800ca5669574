#include "modules/model_import/engine/private/private_import.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "lib/io_error.hpp"
#include "modules/arrival/activity.hpp"
#include "modules/arrival/repo_transfer.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/watch.hpp"
#include "modules/model_import/engine/copy/import_staging.hpp"
#include "modules/model_import/engine/copy/moved_tree.hpp"
#include "modules/model_import/engine/hugging_face/hub_import.hpp"
#include "modules/model_import/engine/private/private_proof.hpp"
#include "modules/model_import/engine/private/private_transfer.hpp"
#include "modules/model_import/source/source_walk.hpp"
#include "modules/weights/marker.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::model_import {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

ImportError fail(std::string text) { return ImportError::message(std::move(text)); }

// Absent destinations may still have markers beside them from an earlier
// attempt; they go before the transfer, as do the temporary files of a
// marker write that was killed.
ImportResult<ExistingDestination> check_destination(fs::path destination, ProbeRepository expected) {
  cache::remove_marker_temporaries(destination);
  auto existing = check_existing_destination(destination, expected, true);
  if (existing && existing->kind == ExistingDestination::Kind::Absent) {
    cache::remove_ownership_marker(destination);
    weights::remove_weights_verification_marker(destination);
  }
  return existing;
}

// Whether the tree under `dir` holds a regular file that no other name
// reaches, links not followed.
bool holds_sole_file(const fs::path& dir, unsigned depth) {
  if (depth > 32) return true;
  auto names = list_directory_names(dir);
  if (!names) return names.error() != ENOENT;
  for (const std::string& name : *names) {
    struct stat st {};
    const fs::path path = dir / name;
    if (::lstat(path.c_str(), &st) != 0) return true;
    if (S_ISDIR(st.st_mode) ? holds_sole_file(path, depth + 1) : S_ISREG(st.st_mode) && st.st_nlink == 1) return true;
  }
  return false;
}

// Whether starting the staging place anew would lose files that exist
// nowhere else: a folder a move renamed there (no identity of a copy, the
// move's record beside it) holding a file of one link. A copy keeps its
// identity until its publication; a place with neither (a copy an earlier
// build left complete without its identity) is a copy's of this content,
// which its source still holds, and is started anew.
bool staging_holds_sole_files(fs::path staging) {
  auto identity = import_staging_identity_path(staging);
  struct stat st {};
  if (!identity || ::lstat(identity->c_str(), &st) == 0 || errno != ENOENT) return false;
  auto record = moved_source_record_path(staging);
  if (!record || (::lstat(record->c_str(), &st) != 0 && errno == ENOENT)) return false;
  return holds_sole_file(staging / "snapshots", 0);
}

// Awaits `task`, an import task: a throw becomes the failed task
// "{failed}: {what}", a failed result its arrival error.
template <class T>
asio::awaitable<arrival::ArrivalResult<T>> checked(std::string_view failed, asio::awaitable<ImportResult<T>> task) {
  ImportResult<T> result;
  try {
    result = co_await std::move(task);
  } catch (const std::exception& e) {
    co_return std::unexpected(to_arrival_error(ImportError::task_failed(failed, e.what())));
  }
  if (!result) co_return std::unexpected(to_arrival_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    co_return arrival::ArrivalResult<void>{};
  } else {
    co_return std::move(*result);
  }
}

constexpr std::string_view kTransferTaskFailed = "private model import task failed";

// The private import as a source of the repository transfer. Its
// preparation is the content proof and the destination check: a refused
// or already present destination, and the only copy of the files that an
// interrupted move left in the staging place, are settled there without a
// transfer. A failure before the proof and the check passed ends the
// whole import; a later one is the repository's (except a failed task).
class PrivateModelSource final : public arrival::RepoSource {
 public:
  PrivateModelSource(ImportModelFolderPayload request, fs::path source, PrivateTransfer transfer, ImportStopCheck check,
                     arrival::ActivityHandle activity)
      : request_(std::move(request)),
        source_(std::move(source)),
        transfer_(std::move(transfer)),
        check_(std::move(check)),
        activity_(std::move(activity)) {}

  /// None: the source reports its phases on its own activity.
  std::string_view phase() const override { return {}; }

  asio::awaitable<arrival::ArrivalResult<std::optional<std::uint64_t>>> prepare(arrival::RepoTransfer&) override {
    PrivateTransfer& t = transfer_;
    auto hashing = hash_private_model(source_, request_.slug, check_, activity_);
    auto proof = co_await checked("private model hash task failed", std::move(hashing));
    if (!proof) co_return std::unexpected(std::move(proof.error()));
    t.proof = std::move(*proof);
    t.content_root = t.proof.metadata.manifest.root_sha256;
    arrival::report_activity_detail(activity_, "private model content proof ready", t.content_root);
    if (request_.expectedRootSha256 && *request_.expectedRootSha256 != t.content_root) {
      co_return std::unexpected(to_arrival_error(fail("private model content root is " + t.content_root +
                                                      ", expected persisted proof " + *request_.expectedRootSha256)));
    }

    ProbeRepository expected;
    expected.hfRepo = t.repo_id;
    expected.revision = t.content_root;
    expected.sourceRelativePath = ".";
    expected.unitIds = request_.selectedUnitIds;
    expected.modes = request_.expected.modes;
    expected.sizeBytes = request_.expected.totalBytes;
    expected.rootFullyListed = true;
    auto existing = co_await rt::offload(check_destination, t.destination, expected);
    if (!existing) co_return std::unexpected(to_arrival_error(existing.error()));
    if (existing->kind == ExistingDestination::Kind::Refused) {
      settled_ = FailedImport{t.repo_id, existing->reason};
      co_return std::nullopt;
    }
    auto staging_place = import_staging_path(t.destination, t.content_root);
    if (!staging_place) co_return std::unexpected(to_arrival_error(staging_place.error()));
    t.staging = std::move(*staging_place);
    if (existing->kind == ExistingDestination::Kind::Present) {
      // A copy killed between its publication and the removal of its
      // identity left that file alone.
      co_await rt::offload(&sweep_import_staging_leftover, t.staging);
      if (t.mode == ImportMode::Move) {
        if (auto go = consult_stop_check(check_); !go) co_return std::unexpected(to_arrival_error(go.error()));
        // The folder an earlier move left behind goes.
        auto removed = co_await rt::offload(&remove_source_of_present_move, source_, t.proof.folder_id, t.staging);
        if (!removed) co_return std::unexpected(to_arrival_error(removed.error()));
      }
      settled_ = published(true);
      co_return std::nullopt;
    }
    // A move of this content stopped before its publication left the only
    // copy of its files in the staging place: published (hashed again) when
    // they still match the manifest, and never started anew.
    if (co_await rt::offload(&staging_holds_sole_files, t.staging)) {
      auto adopted = co_await rt::offload(&publish_moved_private_staging, t.staging, t.destination, t.repo_id,
                                          t.content_root, t.node_id, check_, t.reservations);
      if (!adopted) co_return std::unexpected(to_arrival_error(adopted.error()));
      settled_ = published(false);
      if (!*adopted) {
        settled_ = FailedImport{t.repo_id, "import staging place " + t.staging.string() +
                                               " holds files found nowhere else that no longer match their "
                                               "manifest; it is kept: remove it to import again"};
      }
      co_return std::nullopt;
    }

    proven_ = true;
    auto preparing = rt::offload(&prepare_private_transfer, t, activity_);
    auto need = co_await checked(kTransferTaskFailed, std::move(preparing));
    if (!need) co_return std::unexpected(std::move(need.error()));
    need_ = *need;
    co_return need_;
  }

  // The blocking fill holds the reservation itself: it may outlive the
  // frame that awaits it.
  asio::awaitable<arrival::ArrivalResult<std::string>> fill(arrival::RepoTransfer&,
                                                           cache::DiskReservation& reservation) override {
    auto filling = rt::offload(&fill_private_transfer, transfer_, need_, check_, activity_, std::move(reservation));
    auto filled = co_await checked(kTransferTaskFailed, std::move(filling));
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    co_return std::string("import");
  }

  asio::awaitable<arrival::ArrivalResult<void>> publish(arrival::RepoTransfer&) override {
    auto publishing = rt::offload(&publish_private_transfer, transfer_, check_);
    co_return co_await checked(kTransferTaskFailed, std::move(publishing));
  }

  // Nothing: the publication wrote the ownership marker ("import") before
  // its rename.
  asio::awaitable<arrival::ArrivalResult<void>> mark(arrival::RepoTransfer&, std::string) override {
    co_return arrival::ArrivalResult<void>{};
  }

  /// The repository's outcome once the transfer ended as `arrived`.
  RepositoryOutcome outcome(const arrival::ArrivalResult<arrival::Arrival>& arrived) const {
    if (!arrived) return FailedImport{transfer_.repo_id, arrived.error().text()};
    if (*arrived == arrival::Arrival::Settled) return *settled_;
    return published(false);
  }

  /// The proof and the destination check passed: a transfer followed.
  bool proven() const { return proven_; }
  const PrivateTransfer& transfer() const { return transfer_; }

 private:
  PublishedImport published(bool already_present) const {
    return PublishedImport{transfer_.repo_id, transfer_.content_root, transfer_.proof.metadata.manifest.total_size,
                           already_present};
  }

  ImportModelFolderPayload request_;
  fs::path source_;
  PrivateTransfer transfer_;
  ImportStopCheck check_;
  arrival::ActivityHandle activity_;
  std::optional<RepositoryOutcome> settled_;
  bool proven_ = false;
  std::uint64_t need_ = 0;
};

}  // namespace

std::string private_repository_id(std::string_view slug) { return "mrvn/" + std::string(slug); }

asio::awaitable<ImportResult<ImportReport>> import_private_model(HubImportScope scope, ImportModelFolderPayload request,
                                                                 fs::path source) {
  if (!request.slug) co_return std::unexpected(fail("raw model import has no slug"));
  const std::string repo_id = private_repository_id(*request.slug);
  auto held = co_await hold_model_target(scope, repo_id);
  if (!held) co_return std::unexpected(std::move(held.error()));
  const arrival::TargetHold hold = std::move(*held);

  PrivateTransfer job;
  job.destination = import_destination(scope, repo_id);
  job.node_id = scope.ctx->node_id;
  job.repo_id = repo_id;
  job.mode = request.mode;
  job.reservations = scope.services->cache->reservations;
  PrivateModelSource private_source(request, std::move(source), std::move(job),
                                    check_import_not_cancelled(scope.operation),
                                    arrival::start_model_activity(*scope.ctx, request.operationId, repo_id));
  arrival::RepoTransfer transfer(cache::ModelCacheRepo(scope.primary_root, repo_id));
  transfer.ctx = scope.ctx;
  transfer.operation_id = request.operationId;
  transfer.operation = scope.operation;
  transfer.reservations = scope.services->cache->reservations;
  auto arrived = co_await arrival::run_repo_transfer(transfer, private_source);
  if (!arrived) {
    ImportError error = import_error_of(arrived.error());
    if (!private_source.proven() || error.kind() == ImportError::Kind::TaskFailed) {
      co_return std::unexpected(std::move(error));
    }
    // A transfer that failed before staging any file (a move refused by
    // its rename) leaves nothing behind.
    co_await rt::offload(&sweep_import_staging_leftover, private_source.transfer().staging);
  }
  std::vector<PublishedImport> published;
  std::vector<FailedImport> failed;
  RepositoryOutcome outcome = private_source.outcome(arrived);
  if (auto* entry = std::get_if<PublishedImport>(&outcome)) {
    published.push_back(std::move(*entry));
  } else {
    failed.push_back(std::move(std::get<FailedImport>(outcome)));
  }
  co_return build_import_report(request.operationId, std::move(published), std::move(failed));
}

}  // namespace mrvn::model_import
