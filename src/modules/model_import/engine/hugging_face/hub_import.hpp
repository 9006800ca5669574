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
#include "modules/model_import/engine/hugging_face/move_preflight.hpp"
#include "modules/model_import/engine/import_engine.hpp"

namespace mrvn::model_import {

/// What every repository import of one operation shares.
struct HubImportScope {
  ImportEngineServicesPtr services;
  ImportOperationPtr operation;
  module::ModuleContextPtr ctx;
  /// Canonical; its "hub" directory exists.
  std::filesystem::path primary_root;
  /// The hubs of the other cache disks the node knows (canonical), where a
  /// move killed under an earlier manifest may have left its tree.
  std::vector<std::filesystem::path> other_hubs;
};

/// The hold of the primary target `repo_id`, its writes registered as the
/// worker's own, or the cancelled error when the operation was cancelled
/// first (neither wait is preferred).
[[nodiscard]] boost::asio::awaitable<ImportResult<arrival::TargetHold>> hold_model_target(HubImportScope scope,
                                                                                         std::string repo_id);

/// The repository's hub directory under the primary root.
std::filesystem::path import_destination(const HubImportScope& scope, const std::string& hf_repo);

/// Imports one audited repository's selected units in `mode`. A move is
/// given the repository's `preflight` instead of an audit made now (its
/// `directory` and `repository` alone are read): the moved tree is held to
/// it after the rename, and a source whose destination is present already
/// before it is removed.
[[nodiscard]] boost::asio::awaitable<ImportResult<PublishedImport>> import_hugging_face_repository(
    HubImportScope scope, AuditedRepository audit, std::set<std::string> selected, ImportMode mode,
    std::optional<MovePreflight> preflight = std::nullopt);

using RepositoryOutcome = std::variant<PublishedImport, FailedImport>;

/// A repository whose source a move consumed: already present when its
/// destination is intact; published from its staging place when an
/// interrupted move the worker recorded left it there (one without that
/// record is kept, failed); when the primary hub holds nothing, settled
/// where such a move left it in another cache disk's hub (published there
/// or put back); otherwise failed (`absent_reason`). `private_model`: a
/// private model, checked by its metadata and verification proof. A hub
/// tree renamed before it was checked is published only when it is what
/// `preflight` holds (else put back).
[[nodiscard]] boost::asio::awaitable<ImportResult<RepositoryOutcome>> verify_consumed_repository(
    HubImportScope scope, ProbeRepository repository, std::string absent_reason, bool private_model = false,
    std::optional<MovePreflight> preflight = std::nullopt);

/// A repository directory a move renamed into its staging place.
struct MovedRepository {
  std::filesystem::path staging;
  std::filesystem::path destination;
  std::string hf_repo;
  std::string revision;
  std::string node_id;
  /// What the tree must be, when its record says it was not checked yet.
  const MovePreflight* preflight = nullptr;
  /// This run held the source to its preflight before its rename: the
  /// take-over's walk is what was checked.
  bool checked_before_rename = false;
};

/// Takes the moved repository over (links relative and inside it, files
/// someone else may still write given fresh inodes, the take-over flushed)
/// and publishes it by the staged-import publication, which writes its
/// marker ("import"); then flushes the marker and the hub directory. A
/// refused tree or a failed publication is given back to its owner and
/// left in its staging place: the error. A tree whose record says it was
/// renamed before it was checked is first held to `moved.preflight` in the
/// take-over's walk and the record marked checked with what the walk saw of
/// the files it renews; a tree checked before (by a run a kill ended) is
/// held to what that check saw (`hold_moved_tree_to_check`), and to the
/// preflight when there is one. Without either, only a tree the caller
/// checked before its rename is published. Blocking.
/// Published by its rename: the published tree's bytes as the cache
/// measures them (none when the destination was there already).
[[nodiscard]] ImportResult<std::optional<std::uint64_t>> publish_moved_repository(
    const MovedRepository& moved, const cache::DiskReservationsPtr& reservations);

struct HubMove {
  std::filesystem::path source;
  std::filesystem::path staging;
  std::filesystem::path destination;
  std::string hf_repo;
  std::string revision;
  std::string node_id;
  std::uint64_t size_bytes = 0;
  /// What the repository must be: it is recorded unchecked and held to
  /// this after the rename. None when the caller held the source to its
  /// preflight before.
  std::optional<MovePreflight> preflight;
  /// The source directory as the caller found it: the rename takes only
  /// that directory.
  std::optional<files::FileId> source_id;
};

/// The move of a whole repository directory, as a source of the
/// repository transfer: its source recorded beside the staging place,
/// renamed into it (a place that already holds the moved repository is
/// published, never reset) and published by `publish_moved_repository`,
/// the source's former parent flushed; a refused tree or a failed
/// publication gives the directory back at its source.
/// Once published, `published_bytes` (when given; it outlives the source)
/// holds what `publish_moved_repository` measured.
std::unique_ptr<arrival::RepoSource> moved_repository_source(HubMove move, ImportStopCheck check,
                                                             arrival::ActivityHandle activity,
                                                             std::optional<std::uint64_t>* published_bytes = nullptr);

/// The staging place of a move recorded beside it in a hub: the place
/// itself, its destination, the repository and revision its name gives.
struct InterruptedMove {
  std::filesystem::path staging;
  std::filesystem::path destination;
  std::string repo_id;
  std::string revision;
};

/// The records of moves in `hub` (whether their staging place is still
/// there or not), in name order. Blocking.
std::vector<InterruptedMove> find_interrupted_moves(const std::filesystem::path& hub);

/// The staging places in `hub` that no move record names (a link's, a
/// copy's, a move's killed before it recorded its source), in name order.
/// Blocking.
std::vector<InterruptedMove> find_unrecorded_staging_places(const std::filesystem::path& hub);

/// The source of a move onto a present destination, checked by the caller
/// (held to `source_id`, the directory it found, when given), leaves its
/// place in one step: from its directory reached from "/" without
/// following a link, renamed into the removal place of the staging place
/// `staging` (`cache::removed_dir_path`, beside it in the hub, on the
/// source's filesystem), then removed there through descriptors. A kill
/// leaves the source whole or gone; what it left in the removal place goes
/// with the next attempt or start (`sweep_moved_source_removals`). An
/// absent source is done. Else "remove source after idempotent move: {why}".
[[nodiscard]] ImportResult<void> remove_source_of_present_move(std::filesystem::path source,
                                                               std::optional<files::FileId> source_id,
                                                               std::filesystem::path staging);

/// Removes what a move onto a present destination, killed while it removed
/// its source, left in the removal places of `hub`'s staging places (the
/// source's tree, renamed there whole): through descriptors, never
/// following a link; what cannot be removed is logged and stays.
void sweep_moved_source_removals(const std::filesystem::path& hub);

enum class SettledMove : std::uint8_t { Nothing, Published, PutBack, Kept };

/// Under the repository's model target lock, only for a move the worker
/// recorded itself (its tagged record; anything else is kept and logged):
/// a record whose moved tree is gone goes, with what is left of its place
/// (a put-back killed after its rename is finished first: the record stays
/// until the moved folder is its owner's again);
/// a moved tree (hub or private, checked as the import's own retry checks
/// it) is published when its destination is absent, else put back at its
/// recorded source with its owners; one that can be neither is kept,
/// logged. A hub tree renamed before it was checked is published only when
/// it is what `preflight` holds: without one (a start) it is put back.
/// Blocking.
SettledMove settle_interrupted_move(const InterruptedMove& left, const std::string& node_id,
                                    const cache::DiskReservationsPtr& reservations,
                                    const MovePreflight* preflight = nullptr);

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
