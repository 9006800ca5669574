#include "modules/model_import/engine/hugging_face/hub_import.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/watch.hpp"
#include "modules/cache/private_metadata.hpp"
#include "modules/model_import/engine/copy/import_staging.hpp"
#include "modules/model_import/engine/private/private_transfer.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/weights/manifest.hpp"
#include "modules/weights/marker.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::model_import {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kMoveDetail = "moving model repository";
constexpr std::string_view kSelectedSource = "selected-folder-import";

ImportError fail(std::string text) { return ImportError::message(std::move(text)); }

bool coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

std::string ec_text(const std::error_code& ec) { return ec.message(); }

ImportResult<void> write_selected_import_marker(const fs::path& destination, const std::string& hf_repo,
                                                const std::string& revision, const std::string& node_id) {
  auto written = cache::write_ownership_marker(destination, hf_repo, revision, node_id, kSelectedSource);
  if (!written) return std::unexpected(fail("write selected import ownership marker: " + written.error()));
  return {};
}

enum class DestinationState { Absent, Complete, Incomplete };

// Link or copy: what the destination already holds of the selected files.
ImportResult<DestinationState> inspect_selected_destination(const fs::path& destination, const std::string& hf_repo,
                                                            const std::string& revision,
                                                            const std::vector<SnapshotFile>& files) {
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0) return DestinationState::Absent;
  if (!cache::has_ownership_marker(destination)) {
    return std::unexpected(fail("refusing to write into a model cache not owned by GPU Morvane"));
  }
  const auto found = cache::read_main_ref_revision(destination);
  if (found && *found != revision) {
    return std::unexpected(fail(hf_repo + " holds revision " + *found + ", expected " + revision));
  }
  bool complete = true;
  const fs::path snapshot = destination / "snapshots" / revision;
  for (const SnapshotFile& file : files) {
    const fs::path path = snapshot / file.relative_path;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        complete = false;
        continue;
      }
      return std::unexpected(
          fail("inspect selected destination file " + file.relative_path + ": " + system_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(fail(hf_repo + " has a non-regular destination entry at " + file.relative_path));
    }
    if (static_cast<std::uint64_t>(st.st_size) != file.size_bytes) {
      return std::unexpected(fail(hf_repo + " has " + std::to_string(st.st_size) + " bytes at " + file.relative_path +
                                  ", expected " + std::to_string(file.size_bytes)));
    }
  }
  return complete && found == revision ? DestinationState::Complete : DestinationState::Incomplete;
}

struct SelectedImport {
  std::vector<SnapshotFile> files;
  fs::path staging;
  fs::path destination;
  ImportMode mode = ImportMode::Copy;
  std::string hf_repo;
  std::string revision;
  std::string node_id;
};

// Stages the selected files, then publishes them into the snapshot under
// the worker's marker and forgets the staging place's identity.
ImportResult<void> stage_and_publish(SelectedImport job, ImportStopCheck check, staging::ActivityHandle activity,
                                     cache::DiskReservationsPtr reservations) {
  if (auto staged = stage_selected_files(job.files, job.staging, job.mode, check, activity, reservations); !staged) {
    return staged;
  }
  if (auto marked = write_selected_import_marker(job.destination, job.hf_repo, job.revision, job.node_id); !marked) {
    return marked;
  }
  std::vector<cache::PlannedFile> planned;
  planned.reserve(job.files.size());
  for (const SnapshotFile& file : job.files) {
    cache::PlannedFile entry;
    entry.relative_path = file.relative_path;
    entry.size = file.size_bytes;
    // A linked file's data is the source's, not this import's to flush.
    entry.flush = job.mode != ImportMode::Link;
    planned.push_back(std::move(entry));
  }
  if (auto published = cache::publish_planned_files(planned, job.staging, job.destination, job.revision);
      !published) {
    return std::unexpected(fail(std::move(published.error())));
  }
  if (auto marked = write_selected_import_marker(job.destination, job.hf_repo, job.revision, job.node_id); !marked) {
    return marked;
  }
  auto identity = import_staging_identity_path(job.staging);
  if (!identity) return std::unexpected(std::move(identity.error()));
  std::error_code ec;
  fs::remove(*identity, ec);
  return {};
}

ImportResult<ExistingDestination> check_move_destination(fs::path destination, ProbeRepository repository) {
  auto existing = check_existing_destination(destination, repository, false);
  if (existing && existing->kind == ExistingDestination::Kind::Absent) cache::remove_ownership_marker(destination);
  return existing;
}

// The destination is complete: only the source may be left over.
ImportResult<void> complete_idempotent_move(fs::path source, ImportStopCheck check) {
  if (auto stop = check()) return std::unexpected(ImportError::cancelled());
  std::error_code ec;
  if (fs::exists(source, ec)) {
    fs::remove_all(source, ec);
    if (ec) return std::unexpected(fail("remove source after idempotent move: " + ec_text(ec)));
  }
  return {};
}

struct ConsumedCheck {
  fs::path destination;
  fs::path staging;
  ProbeRepository repository;
  std::string node_id;
  std::string absent_reason;
  bool private_model = false;
};

// Under the target's lock: an intact destination is already present; an
// absent one whose staging place holds the moved repository at its
// revision is published from there (the move was interrupted between the
// rename and the publication).
ImportResult<RepositoryOutcome> check_consumed(ConsumedCheck job, ImportStopCheck check) {
  auto existing = check_existing_destination(job.destination, job.repository, job.private_model);
  if (!existing) return std::unexpected(std::move(existing.error()));
  switch (existing->kind) {
    case ExistingDestination::Kind::Present:
      return RepositoryOutcome(PublishedImport{job.repository.hfRepo, job.repository.revision, existing->size, true});
    case ExistingDestination::Kind::Refused:
      return RepositoryOutcome(FailedImport{job.repository.hfRepo, existing->reason});
    case ExistingDestination::Kind::Absent:
      break;
  }
  if (job.private_model) {
    cache::remove_ownership_marker(job.destination);
    weights::remove_weights_verification_marker(job.destination);
    auto published = publish_moved_private_staging(job.staging, job.destination, job.repository.hfRepo,
                                                   job.repository.revision, job.node_id, check);
    if (!published) return std::unexpected(std::move(published.error()));
    if (!*published) return RepositoryOutcome(FailedImport{job.repository.hfRepo, std::move(job.absent_reason)});
    auto metadata = weights::load_private_model_metadata(job.destination, job.repository.hfRepo, job.repository.revision);
    const std::uint64_t size = metadata ? metadata->manifest.total_size : job.repository.sizeBytes;
    return RepositoryOutcome(PublishedImport{job.repository.hfRepo, job.repository.revision, size, false});
  }
  std::error_code ec;
  auto identity = import_staging_identity_path(job.staging);
  const bool moved_here = identity && !fs::exists(*identity, ec) && cache::has_resolved_snapshot(job.staging) &&
                          cache::read_main_ref_revision(job.staging) == job.repository.revision;
  if (!moved_here) {
    return RepositoryOutcome(FailedImport{job.repository.hfRepo, std::move(job.absent_reason)});
  }
  cache::ImportPublishOutcome published =
      cache::publish_staged_import(job.staging, job.destination, job.repository.hfRepo, job.repository.revision,
                                   job.node_id, nullptr, false);
  if (published.kind != cache::ImportPublishOutcome::Kind::Published) {
    return RepositoryOutcome(FailedImport{job.repository.hfRepo, published.message});
  }
  return RepositoryOutcome(PublishedImport{job.repository.hfRepo, job.repository.revision, job.repository.sizeBytes,
                                           false});
}

}  // namespace

asio::awaitable<ImportResult<ModelTargetHold>> hold_model_target(HubImportScope scope, std::string repo_id) {
  ModelTarget target;
  target.repo_id = std::move(repo_id);
  target.store = ModelTargetStore::Primary;
  auto mutex = scope.services->target_locks->get_model_target_lock(target);
  if (!mutex) co_return std::unexpected(fail(std::move(mutex.error())));
  ModelTargetMutexPtr m = std::move(*mutex);
  ImportOperationPtr op = scope.operation;
  if (coin()) {
    auto won = co_await (lock_model_target(m) || wait_import_cancelled(op));
    if (won.index() == 0) co_return std::move(std::get<0>(won));
  } else {
    auto won = co_await (wait_import_cancelled(op) || lock_model_target(m));
    if (won.index() == 1) co_return std::move(std::get<1>(won));
  }
  co_return std::unexpected(ImportError::cancelled());
}

fs::path import_destination(const HubImportScope& scope, const std::string& hf_repo) {
  return scope.primary_root / "hub" / cache::format_repo_dir_name(hf_repo);
}

ImportResult<void> move_hub_repository(const HubMove& move, const ImportStopCheck& check,
                                       const staging::ActivityHandle& activity,
                                       const cache::DiskReservationsPtr& reservations) {
  report_activity_phase(activity, kMoveDetail);
  // A staging place holding a moved repository is the only copy of it:
  // it is published, never reset.
  std::error_code ec;
  auto identity = import_staging_identity_path(move.staging);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const bool holds_moved = !fs::exists(*identity, ec) && cache::has_resolved_snapshot(move.staging);
  if (!holds_moved) {
    if (auto reset = reset_import_staging(move.staging); !reset) return reset;
    {
      auto reserved = cache::reserve_disk_space(reservations, move.staging, 0);
      if (!reserved) return std::unexpected(fail(reserved.error().to_string()));
      if (auto go = report_import_progress(check, activity, kMoveDetail, 0, move.size_bytes); !go) return go;
      if (::rename(move.source.c_str(), move.staging.c_str()) != 0) {
        return std::unexpected(fail("move repository: " + system_error_text(errno)));
      }
      report_activity_bytes(activity, kMoveDetail, move.size_bytes, move.size_bytes);
    }
  } else if (fs::exists(move.source, ec)) {
    return std::unexpected(fail("move repository: the staging place already holds a moved repository"));
  }
  cache::ImportPublishOutcome published = cache::publish_staged_import(
      move.staging, move.destination, move.hf_repo, move.revision, move.node_id, nullptr, false);
  if (published.kind == cache::ImportPublishOutcome::Kind::Published) return {};
  struct stat st {};
  if (::lstat(move.staging.c_str(), &st) == 0 && ::lstat(move.source.c_str(), &st) != 0 && errno == ENOENT) {
    if (::rename(move.staging.c_str(), move.source.c_str()) != 0) {
      return std::unexpected(
          fail(published.message + "; restore repository after failed publication: " + system_error_text(errno)));
    }
  }
  return std::unexpected(fail(std::move(published.message)));
}

asio::awaitable<ImportResult<PublishedImport>> import_hugging_face_repository(HubImportScope scope,
                                                                              AuditedRepository audit,
                                                                              std::set<std::string> selected,
                                                                              ImportMode mode) {
  const ProbeRepository& repository = audit.repository;
  auto files = selected_import_files(audit, selected);
  if (!files) co_return std::unexpected(std::move(files.error()));
  std::uint64_t selected_size = 0;
  for (const SnapshotFile& file : *files) {
    if (__builtin_add_overflow(selected_size, file.size_bytes, &selected_size)) {
      co_return std::unexpected(fail("selected import size overflow"));
    }
  }
  const fs::path destination = import_destination(scope, repository.hfRepo);

  auto held = co_await hold_model_target(scope, repository.hfRepo);
  if (!held) co_return std::unexpected(std::move(held.error()));
  ModelTargetHold hold = std::move(*held);
  cache::RepoSelfWriteGuard self_write = cache::begin_repo_self_write(scope.services->cache->self_writes, repository.hfRepo);
  // Released before the target (declared after it).
  if (scope.operation->is_cancelled()) co_return std::unexpected(ImportError::cancelled());
  const ImportStopCheck check = check_import_not_cancelled(scope.operation);

  if (mode == ImportMode::Move) {
    auto existing = co_await rt::offload(check_move_destination, destination, repository);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    if (existing->kind == ExistingDestination::Kind::Refused) co_return std::unexpected(fail(existing->reason));
    if (existing->kind == ExistingDestination::Kind::Present) {
      auto completed = co_await rt::offload(complete_idempotent_move, audit.directory, check);
      if (!completed) co_return std::unexpected(std::move(completed.error()));
      co_return PublishedImport{repository.hfRepo, repository.revision, existing->size, true};
    }
  } else {
    auto state = co_await rt::offload(inspect_selected_destination, destination, repository.hfRepo,
                                      repository.revision, *files);
    if (!state) co_return std::unexpected(std::move(state.error()));
    if (*state == DestinationState::Complete) {
      co_return PublishedImport{repository.hfRepo, repository.revision, selected_size, true};
    }
  }

  auto staging = import_staging_path(destination, repository.revision);
  if (!staging) co_return std::unexpected(std::move(staging.error()));
  staging::ActivityHandle activity = staging::start_model_activity(*scope.ctx, scope.operation->request().operationId,
                                                                  repository.hfRepo);
  cache::DiskReservationsPtr reservations = scope.services->cache->reservations;

  if (mode == ImportMode::Move) {
    HubMove move;
    move.source = audit.directory;
    move.staging = *staging;
    move.destination = destination;
    move.hf_repo = repository.hfRepo;
    move.revision = repository.revision;
    move.node_id = scope.ctx->node_id;
    move.size_bytes = repository.sizeBytes;
    ImportResult<void> moved;
    try {
      moved = co_await rt::offload(move_hub_repository, std::move(move), check, activity, reservations);
    } catch (const std::exception& e) {
      co_return std::unexpected(ImportError::task_failed("model repository move task failed", e.what()));
    }
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    co_return PublishedImport{repository.hfRepo, repository.revision, repository.sizeBytes, false};
  }

  SelectedImport job;
  job.files = std::move(*files);
  job.staging = *staging;
  job.destination = destination;
  job.mode = mode;
  job.hf_repo = repository.hfRepo;
  job.revision = repository.revision;
  job.node_id = scope.ctx->node_id;
  ImportResult<void> imported;
  try {
    imported = co_await rt::offload(stage_and_publish, std::move(job), check, activity, reservations);
  } catch (const std::exception& e) {
    co_return std::unexpected(ImportError::task_failed("model repository import task failed", e.what()));
  }
  if (!imported) co_return std::unexpected(std::move(imported.error()));
  co_return PublishedImport{repository.hfRepo, repository.revision, selected_size, false};
}

asio::awaitable<ImportResult<RepositoryOutcome>> verify_consumed_repository(HubImportScope scope,
                                                                           ProbeRepository repository,
                                                                           std::string absent_reason,
                                                                           bool private_model) {
  const fs::path destination = import_destination(scope, repository.hfRepo);
  auto held = co_await hold_model_target(scope, repository.hfRepo);
  if (!held) co_return std::unexpected(std::move(held.error()));
  ModelTargetHold hold = std::move(*held);
  cache::RepoSelfWriteGuard self_write = cache::begin_repo_self_write(scope.services->cache->self_writes, repository.hfRepo);
  auto staging = import_staging_path(destination, repository.revision);
  if (!staging) co_return std::unexpected(std::move(staging.error()));
  ConsumedCheck job;
  job.destination = destination;
  job.staging = *staging;
  job.repository = std::move(repository);
  job.node_id = scope.ctx->node_id;
  job.absent_reason = std::move(absent_reason);
  job.private_model = private_model;
  co_return co_await rt::offload(check_consumed, std::move(job), check_import_not_cancelled(scope.operation));
}

// ---- destination checks ----

ImportResult<std::uint64_t> measure_destination_tree(const fs::path& dir, unsigned depth) {
  if (depth > 16) return std::unexpected(fail("destination tree is too deep to verify"));
  auto names = list_directory_names(dir);
  if (!names) return std::unexpected(fail("read import destination: " + system_error_text(names.error())));
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    const fs::path path = dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return std::unexpected(fail("inspect import destination: " + system_error_text(errno)));
    }
    std::uint64_t add = 0;
    if (S_ISREG(st.st_mode)) {
      add = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      auto below = measure_destination_tree(path, depth + 1);
      if (!below) return below;
      add = *below;
    }
    if (__builtin_add_overflow(total, add, &total)) return std::unexpected(fail("destination size overflow"));
  }
  return total;
}

ImportResult<ExistingDestination> check_existing_destination(const fs::path& destination,
                                                             const ProbeRepository& expected, bool private_model) {
  ExistingDestination out;
  std::error_code ec;
  if (!fs::exists(destination, ec)) return out;
  out.kind = ExistingDestination::Kind::Refused;
  if (!cache::has_ownership_marker(destination)) {
    out.reason = expected.hfRepo + " is not owned by GPU Morvane";
    return out;
  }
  if (!cache::has_resolved_snapshot(destination)) {
    out.reason = expected.hfRepo + " is present but incomplete";
    return out;
  }
  const std::string found = cache::read_main_ref_revision(destination).value_or("unknown");
  if (found != expected.revision) {
    out.reason = expected.hfRepo + " holds revision " + found + ", expected " + expected.revision +
                 (private_model ? ". Choose a new slug, or delete the existing model and import it again" : "");
    return out;
  }
  std::uint64_t size = 0;
  if (private_model) {
    auto metadata = weights::load_private_model_metadata(destination, expected.hfRepo, expected.revision);
    if (!metadata) {
      out.reason = expected.hfRepo + " has absent or incoherent private metadata";
      return out;
    }
    const weights::WeightsManifest& manifest = metadata->manifest;
    const fs::path snapshot = destination / "snapshots" / expected.revision;
    if (!weights::validate_manifest_file_paths(manifest) || !weights::check_manifest_consistency(manifest) ||
        !weights::check_verification_marker(destination, snapshot, manifest)) {
      out.reason = expected.hfRepo + " has no current manifest verification proof";
      return out;
    }
    size = manifest.total_size;
  } else {
    auto measured = measure_destination_tree(destination, 0);
    if (!measured) return std::unexpected(std::move(measured.error()));
    size = *measured;
  }
  if (size != expected.sizeBytes) {
    out.reason = expected.hfRepo + " has an unexpected volume: " + std::to_string(size) + " bytes, expected " +
                 std::to_string(expected.sizeBytes);
    return out;
  }
  out.kind = ExistingDestination::Kind::Present;
  out.size = size;
  return out;
}

ImportResult<std::vector<SnapshotFile>> selected_import_files(const AuditedRepository& audit,
                                                              const std::set<std::string>& selected) {
  std::vector<SnapshotFile> out;
  std::set<std::string> seen;
  for (const ImportUnitPlan& plan : audit.plans) {
    if (!selected.contains(plan.unit_id)) continue;
    for (std::size_t index : plan.files) {
      if (index >= audit.files.size()) return std::unexpected(fail("import unit references an absent planned file"));
      const SnapshotFile& file = audit.files[index];
      if (seen.insert(file.relative_path).second) out.push_back(file);
    }
  }
  std::ranges::sort(out, [](const SnapshotFile& a, const SnapshotFile& b) { return a.relative_path < b.relative_path; });
  return out;
}

std::optional<ProbeRepository> next_selected_repository(std::vector<ProbeRepository>& remaining,
                                                        const std::set<std::string>& selected) {
  while (!remaining.empty()) {
    ProbeRepository next = std::move(remaining.front());
    remaining.erase(remaining.begin());
    for (const std::string& id : next.unitIds) {
      if (selected.contains(id)) return next;
    }
  }
  return std::nullopt;
}

}  // namespace mrvn::model_import
