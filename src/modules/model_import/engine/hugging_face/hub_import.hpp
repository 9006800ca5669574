// One hub repository into the primary hub: by link or copy of its selected
// files into a staging place published into its snapshot, or by moving the
// whole repository directory, each a source of the repository transfer
// (`arrival::run_repo_transfer`); and the check of a repository a move
// already consumed.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/arrival/activity.hpp"
#include "modules/arrival/repo_transfer.hpp"
#include "modules/arrival/target_hold.hpp"
#include "modules/model_import/engine/import_engine.hpp"

namespace mrvn::model_import {

/// What every repository import of one operation shares.
struct HubImportScope {
  ImportEngineServicesPtr services;
  ImportOperationPtr operation;
  module::ModuleContextPtr ctx;
  /// Canonical; its "hub" directory exists.
  std::filesystem::path primary_root;
};

/// The hold of the primary target `repo_id`, its writes registered as the
/// worker's own, or the cancelled error when the operation was cancelled
/// first (neither wait is preferred).
[[nodiscard]] boost::asio::awaitable<ImportResult<arrival::TargetHold>> hold_model_target(HubImportScope scope,
                                                                                         std::string repo_id);

/// The repository's hub directory under the primary root.
std::filesystem::path import_destination(const HubImportScope& scope, const std::string& hf_repo);

/// Imports one audited repository's selected units in `mode`.
[[nodiscard]] boost::asio::awaitable<ImportResult<PublishedImport>> import_hugging_face_repository(
    HubImportScope scope, AuditedRepository audit, std::set<std::string> selected, ImportMode mode);

using RepositoryOutcome = std::variant<PublishedImport, FailedImport>;

/// A repository whose source a move consumed: already present when its
/// destination is intact; published from its staging place when an
/// interrupted move left it there; otherwise failed (`absent_reason` when
/// nothing is there). `private_model`: a private model, checked by its
/// metadata and verification proof.
[[nodiscard]] boost::asio::awaitable<ImportResult<RepositoryOutcome>> verify_consumed_repository(
    HubImportScope scope, ProbeRepository repository, std::string absent_reason, bool private_model = false);

struct HubMove {
  std::filesystem::path source;
  std::filesystem::path staging;
  std::filesystem::path destination;
  std::string hf_repo;
  std::string revision;
  std::string node_id;
  std::uint64_t size_bytes = 0;
};

/// The move of a whole repository directory, as a source of the
/// repository transfer: renamed into its staging place (a place that
/// already holds the moved repository is published, never reset), taken
/// over by the worker and published by the staged-import publication,
/// which writes its marker ("import"); a refused tree or a failed
/// publication gives the directory back at its source.
std::unique_ptr<arrival::RepoSource> moved_repository_source(HubMove move, ImportStopCheck check,
                                                             arrival::ActivityHandle activity);

struct SelectedImport {
  std::vector<SnapshotFile> files;
  std::filesystem::path staging;
  std::filesystem::path destination;
  ImportMode mode = ImportMode::Copy;
  std::string hf_repo;
  std::string revision;
  std::string node_id;
};

/// Link or copy of a repository's selected files, as a source of the
/// repository transfer: staged beside the destination (a copy resumes its
/// place), published into its snapshot, then marked
/// "selected-folder-import" (a marker that cannot be written fails it).
std::unique_ptr<arrival::RepoSource> selected_files_source(SelectedImport job, ImportStopCheck check,
                                                           arrival::ActivityHandle activity);

}  // namespace mrvn::model_import
