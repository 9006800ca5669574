#include "modules/model_import/engine/private/private_import.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "lib/io_error.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/watch.hpp"
#include "modules/model_import/engine/copy/import_staging.hpp"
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
// attempt; they go before the transfer.
ImportResult<ExistingDestination> check_destination(fs::path destination, ProbeRepository expected) {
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
// nowhere else: a snapshot without the identity of a resumable copy (a
// folder a move renamed there, or a copy already complete) holding a file
// of one link.
bool staging_holds_sole_files(fs::path staging) {
  auto identity = import_staging_identity_path(staging);
  struct stat st {};
  if (!identity || ::lstat(identity->c_str(), &st) == 0 || errno != ENOENT) return false;
  return holds_sole_file(staging / "snapshots", 0);
}

// The destination is complete: the folder an earlier move left behind goes.
ImportResult<void> remove_moved_source(fs::path source) {
  std::error_code ec;
  struct stat st {};
  if (::stat(source.c_str(), &st) == 0) {
    fs::remove_all(source, ec);
    if (ec) return std::unexpected(fail("remove source after idempotent move: " + IoError::from_errno(ec.value()).to_string()));
  }
  return {};
}

}  // namespace

std::string private_repository_id(std::string_view slug) { return "mrvn/" + std::string(slug); }

namespace {

using Prepared = arrival::ArrivalResult<std::optional<std::uint64_t>>;

ImportResult<std::uint64_t> prepare_on_pool(std::shared_ptr<const PrivateTransfer> transfer,
                                            arrival::ActivityHandle activity) {
  return prepare_private_transfer(*transfer, activity);
}

// The blocking fill holds the reservation itself: it may outlive the frame
// that awaits it.
ImportResult<void> fill_on_pool(std::shared_ptr<const PrivateTransfer> transfer, std::uint64_t need,
                                ImportStopCheck check, arrival::ActivityHandle activity,
                                std::shared_ptr<cache::DiskReservation> reservation) {
  return fill_private_transfer(*transfer, need, check, activity, *reservation);
}

ImportResult<void> publish_on_pool(std::shared_ptr<const PrivateTransfer> transfer, ImportStopCheck check) {
  return publish_private_transfer(*transfer, check);
}

// Awaits `fn(args...)`, an import task: a throw becomes the failed task
// "{failed}: {what}", a failed result its arrival error.
template <class Fn, class... Args>
auto await_task(std::string_view failed, Fn fn, Args... args)
    -> asio::awaitable<arrival::ArrivalResult<typename std::invoke_result_t<Fn&, Args...>::value_type::value_type>> {
  using Result = typename std::invoke_result_t<Fn&, Args...>::value_type;
  Result result;
  try {
    result = co_await std::invoke(fn, std::move(args)...);
  } catch (const std::exception& e) {
    co_return std::unexpected(to_arrival_error(ImportError::task_failed(failed, e.what())));
  }
  if (!result) co_return std::unexpected(to_arrival_error(result.error()));
  if constexpr (std::is_void_v<typename Result::value_type>) {
    co_return arrival::ArrivalResult<void>{};
  } else {
    co_return std::move(*result);
  }
}

constexpr auto offloaded = [](auto fn, auto... args) { return rt::offload(fn, std::move(args)...); };
constexpr auto hashed = [](auto... args) { return hash_private_model(std::move(args)...); };
constexpr std::string_view kTransferTaskFailed = "private model import task failed";

}  // namespace

PrivateModelSource::PrivateModelSource(PrivateImport job, ImportStopCheck check, arrival::ActivityHandle activity)
    : job_(std::move(job)), check_(std::move(check)), activity_(std::move(activity)) {}

boost::asio::awaitable<Prepared> PrivateModelSource::prepare(arrival::RepoTransfer&) {
  auto proof = co_await await_task("private model hash task failed", hashed, job_.source, job_.slug, check_, activity_);
  if (!proof) co_return std::unexpected(std::move(proof.error()));
  const cache::WeightsManifest& manifest = proof->metadata.manifest;
  content_root_ = manifest.root_sha256;
  total_size_ = manifest.total_size;
  arrival::report_activity_detail(activity_, "private model content proof ready", content_root_);
  if (job_.expected_root && *job_.expected_root != content_root_) {
    co_return std::unexpected(to_arrival_error(fail("private model content root is " + content_root_ +
                                                    ", expected persisted proof " + *job_.expected_root)));
  }

  ProbeRepository expected = job_.expected;
  expected.revision = content_root_;
  auto existing = co_await rt::offload(check_destination, job_.destination, expected);
  if (!existing) co_return std::unexpected(to_arrival_error(existing.error()));
  switch (existing->kind) {
    case ExistingDestination::Kind::Refused:
      settled_ = RepositoryOutcome(FailedImport{job_.repo_id, existing->reason});
      co_return std::nullopt;
    case ExistingDestination::Kind::Present:
      if (job_.mode == ImportMode::Move) {
        if (auto go = consult_stop_check(check_); !go) co_return std::unexpected(to_arrival_error(go.error()));
        auto removed = co_await rt::offload(remove_moved_source, job_.source);
        if (!removed) co_return std::unexpected(to_arrival_error(removed.error()));
      }
      settled_ = RepositoryOutcome(PublishedImport{job_.repo_id, content_root_, total_size_, true});
      co_return std::nullopt;
    case ExistingDestination::Kind::Absent:
      break;
  }

  auto staging_place = import_staging_path(job_.destination, content_root_);
  if (!staging_place) co_return std::unexpected(to_arrival_error(staging_place.error()));
  // A move of this content stopped before its publication left the only
  // copy of its files in the staging place: published (hashed again) when
  // they still match the manifest, and never started anew.
  if (co_await rt::offload(&staging_holds_sole_files, *staging_place)) {
    auto adopted = co_await rt::offload(&publish_moved_private_staging, *staging_place, job_.destination, job_.repo_id,
                                        content_root_, job_.node_id, check_);
    if (!adopted) co_return std::unexpected(to_arrival_error(adopted.error()));
    if (*adopted) {
      settled_ = RepositoryOutcome(PublishedImport{job_.repo_id, content_root_, total_size_, false});
    } else {
      settled_ = RepositoryOutcome(FailedImport{job_.repo_id, "import staging place " + staging_place->string() +
                                                                  " holds files found nowhere else that no longer "
                                                                  "match their manifest; it is kept: remove it to "
                                                                  "import again"});
    }
    co_return std::nullopt;
  }

  auto transfer = std::make_shared<PrivateTransfer>();
  transfer->proof = std::move(*proof);
  transfer->staging = std::move(*staging_place);
  transfer->destination = job_.destination;
  transfer->node_id = job_.node_id;
  transfer->repo_id = job_.repo_id;
  transfer->content_root = content_root_;
  transfer->mode = job_.mode;
  transfer_ = std::move(transfer);
  auto need = co_await await_task(kTransferTaskFailed, offloaded, &prepare_on_pool, transfer_, activity_);
  if (!need) co_return std::unexpected(std::move(need.error()));
  need_ = *need;
  co_return need_;
}

boost::asio::awaitable<arrival::ArrivalResult<std::string>> PrivateModelSource::fill(
    arrival::RepoTransfer&, cache::DiskReservation& reservation) {
  auto held = std::make_shared<cache::DiskReservation>(std::move(reservation));
  auto filled = co_await await_task(kTransferTaskFailed, offloaded, &fill_on_pool, transfer_, need_, check_, activity_,
                                    std::move(held));
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  co_return std::string("import");
}

boost::asio::awaitable<arrival::ArrivalResult<void>> PrivateModelSource::publish(arrival::RepoTransfer&) {
  co_return co_await await_task(kTransferTaskFailed, offloaded, &publish_on_pool, transfer_, check_);
}

boost::asio::awaitable<arrival::ArrivalResult<void>> PrivateModelSource::mark(arrival::RepoTransfer&, std::string) {
  co_return arrival::ArrivalResult<void>{};
}

asio::awaitable<ImportResult<ImportReport>> import_private_model(HubImportScope scope, ImportModelFolderPayload request,
                                                                 fs::path source) {
  if (!request.slug) co_return std::unexpected(fail("raw model import has no slug"));
  const std::string repo_id = private_repository_id(*request.slug);
  const ImportOperationPtr op = scope.operation;

  auto held = co_await hold_model_target(scope, repo_id);
  if (!held) co_return std::unexpected(std::move(held.error()));
  const arrival::TargetHold hold = std::move(*held);

  PrivateImport job;
  job.source = std::move(source);
  job.repo_id = repo_id;
  job.slug = request.slug;
  job.destination = import_destination(scope, repo_id);
  job.mode = request.mode;
  job.expected_root = request.expectedRootSha256;
  job.expected.hfRepo = repo_id;
  job.expected.sourceRelativePath = ".";
  job.expected.unitIds = request.selectedUnitIds;
  job.expected.modes = request.expected.modes;
  job.expected.sizeBytes = request.expected.totalBytes;
  job.expected.rootFullyListed = true;
  job.node_id = scope.ctx->node_id;
  const fs::path destination = job.destination;
  PrivateModelSource private_source(std::move(job), check_import_not_cancelled(op),
                                    arrival::start_model_activity(*scope.ctx, request.operationId, repo_id));

  arrival::RepoTransfer transfer(cache::ModelCacheRepo(scope.primary_root, repo_id));
  transfer.ctx = scope.ctx;
  transfer.operation_id = request.operationId;
  transfer.operation = op;
  transfer.reservations = scope.services->cache->reservations;
  auto arrived = co_await arrival::run_repo_transfer(transfer, private_source);

  std::vector<PublishedImport> published;
  std::vector<FailedImport> failed;
  if (!arrived) {
    ImportError error = import_error_of(arrived.error());
    if (!private_source.proven() || error.kind() == ImportError::Kind::TaskFailed) {
      co_return std::unexpected(std::move(error));
    }
    // A transfer that failed before staging any file (a move refused by
    // its rename) leaves nothing behind.
    auto staging_place = import_staging_path(destination, private_source.content_root());
    if (staging_place) co_await rt::offload(&sweep_import_staging_leftover, *staging_place);
    failed.push_back(FailedImport{repo_id, error.text()});
  } else if (*arrived == arrival::Arrival::Settled) {
    RepositoryOutcome outcome = *private_source.settled();
    if (auto* entry = std::get_if<PublishedImport>(&outcome)) {
      published.push_back(std::move(*entry));
    } else {
      failed.push_back(std::move(std::get<FailedImport>(outcome)));
    }
  } else {
    published.push_back(PublishedImport{repo_id, private_source.content_root(), private_source.total_size(), false});
  }
  co_return build_import_report(request.operationId, std::move(published), std::move(failed));
}

}  // namespace mrvn::model_import
