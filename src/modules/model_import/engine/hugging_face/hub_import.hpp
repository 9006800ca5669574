// One hub repository into the primary hub: by link or copy of its selected
// files into a staging place published into its snapshot, or by moving the
// whole repository directory, each a source of the shared repository
// transfer (staging's `run_repo_transfer`); and the check of a repository a
// move already consumed.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "modules/model_import/engine/import_engine.hpp"
#include "modules/staging/activity.hpp"

namespace mrvn::model_import {

/// What every repository import of one operation shares.
struct HubImportScope {
  ImportEngineServicesPtr services;
  ImportOperationPtr operation;
  module::ModuleContextPtr ctx;
  /// Canonical; its "hub" directory exists.
  std::filesystem::path primary_root;
};

/// The hold of the primary target `repo_id`, or the cancelled error when
/// the operation was cancelled first (neither wait is preferred).
[[nodiscard]] boost::asio::awaitable<ImportResult<model_target::ModelTargetHold>> hold_model_target(HubImportScope scope,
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

/// Renames the source repository directory to the staging place and
/// publishes it; a failed publication puts the directory back. Blocking.
[[nodiscard]] ImportResult<void> move_hub_repository(const HubMove& move, const ImportStopCheck& check,
                                                     const staging::ActivityHandle& activity,
                                                     const cache::DiskReservationsPtr& reservations);

}  // namespace mrvn::model_import
