#include "modules/model_import/engine/private/private_import.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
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

asio::awaitable<ImportResult<ImportReport>> import_private_model(HubImportScope scope, ImportModelFolderPayload request,
                                                                 fs::path source) {
  if (!request.slug) co_return std::unexpected(fail("raw model import has no slug"));
  const std::string repo_id = private_repository_id(*request.slug);
  if (!cache::is_safe_repo_id(repo_id)) co_return std::unexpected(fail("invalid repository id \"" + repo_id + "\""));
  const fs::path destination = import_destination(scope, repo_id);
  const ImportOperationPtr op = scope.operation;

  auto held = co_await hold_model_target(scope, repo_id);
  if (!held) co_return std::unexpected(std::move(held.error()));
  model_target::ModelTargetHold hold = std::move(*held);
  // Released before the target (declared after it).
  cache::RepoSelfWriteGuard self_write = cache::begin_repo_self_write(scope.services->cache->self_writes, repo_id);
  staging::ActivityHandle activity = staging::start_model_activity(*scope.ctx, request.operationId, repo_id);

  ImportResult<PrivateContentProof> proof;
  try {
    proof = co_await hash_private_model(source, op, activity);
  } catch (const std::exception& e) {
    co_return std::unexpected(ImportError::task_failed("private model hash task failed", e.what()));
  }
  if (!proof) co_return std::unexpected(std::move(proof.error()));
  const cache::WeightsManifest& manifest = proof->metadata.manifest;
  const std::string root = manifest.root_sha256;
  staging::report_activity_detail(activity, "private model content proof ready", root);
  if (request.expectedRootSha256 && *request.expectedRootSha256 != root) {
    co_return std::unexpected(
        fail("private model content root is " + root + ", expected persisted proof " + *request.expectedRootSha256));
  }

  ProbeRepository expected;
  expected.hfRepo = repo_id;
  expected.revision = root;
  expected.sourceRelativePath = ".";
  expected.unitIds = request.selectedUnitIds;
  expected.modes = request.expected.modes;
  expected.sizeBytes = request.expected.totalBytes;
  expected.rootFullyListed = true;
  auto existing = co_await rt::offload(check_destination, destination, expected);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  std::vector<PublishedImport> published;
  std::vector<FailedImport> failed;
  switch (existing->kind) {
    case ExistingDestination::Kind::Refused:
      failed.push_back(FailedImport{repo_id, existing->reason});
      co_return build_import_report(request.operationId, std::move(published), std::move(failed));
    case ExistingDestination::Kind::Present:
      if (request.mode == ImportMode::Move) {
        if (op->is_cancelled()) co_return std::unexpected(ImportError::cancelled());
        auto removed = co_await rt::offload(remove_moved_source, source);
        if (!removed) co_return std::unexpected(std::move(removed.error()));
      }
      published.push_back(PublishedImport{repo_id, root, manifest.total_size, true});
      co_return build_import_report(request.operationId, std::move(published), std::move(failed));
    case ExistingDestination::Kind::Absent:
      break;
  }

  auto staging_place = import_staging_path(destination, root);
  if (!staging_place) co_return std::unexpected(std::move(staging_place.error()));
  // A move of this content stopped before its publication left the only
  // copy of its files in the staging place: published (hashed again) when
  // they still match the manifest, and never started anew.
  if (co_await rt::offload(&staging_holds_sole_files, *staging_place)) {
    auto adopted = co_await rt::offload(&publish_moved_private_staging, *staging_place, destination, repo_id, root,
                                        scope.ctx->node_id, check_import_not_cancelled(op));
    if (!adopted) co_return std::unexpected(std::move(adopted.error()));
    if (*adopted) {
      published.push_back(PublishedImport{repo_id, root, manifest.total_size, false});
    } else {
      failed.push_back(FailedImport{repo_id, "import staging place " + staging_place->string() +
                                                 " holds files found nowhere else that no longer match their "
                                                 "manifest; it is kept: remove it to import again"});
    }
    co_return build_import_report(request.operationId, std::move(published), std::move(failed));
  }
  const fs::path staging_path = *staging_place;
  PrivateTransfer transfer;
  transfer.proof = std::move(*proof);
  transfer.staging = std::move(*staging_place);
  transfer.destination = destination;
  transfer.node_id = scope.ctx->node_id;
  transfer.repo_id = repo_id;
  transfer.content_root = root;
  transfer.mode = request.mode;
  const std::uint64_t total = transfer.proof.metadata.manifest.total_size;
  staging::ActivityHandle transfer_activity = activity;
  cache::DiskReservationsPtr reservations = scope.services->cache->reservations;
  ImportResult<void> moved;
  try {
    moved = co_await rt::offload(transfer_private_folder, std::move(transfer), check_import_not_cancelled(op),
                                 std::move(transfer_activity), std::move(reservations));
  } catch (const std::exception& e) {
    co_return std::unexpected(ImportError::task_failed("private model import task failed", e.what()));
  }
  if (moved) {
    published.push_back(PublishedImport{repo_id, root, total, false});
  } else {
    // A transfer that failed before staging any file (a move refused by
    // its rename) leaves nothing behind.
    co_await rt::offload(&sweep_import_staging_leftover, staging_path);
    failed.push_back(FailedImport{repo_id, moved.error().text()});
  }
  co_return build_import_report(request.operationId, std::move(published), std::move(failed));
}

}  // namespace mrvn::model_import
