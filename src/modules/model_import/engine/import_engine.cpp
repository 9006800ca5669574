/*
 * Runs one model-folder import operation and, at startup, settles what killed moves left in the
 * cache hubs. execute builds an EngineRun from the operation's request, and run_engine reads the
 * manifest, cache disks and whether the source exists on the blocking pool. It then chooses one of
 * three paths: verify consumed repositories when a move's source is gone, reconcile a hub move's
 * residual source, or probe again and import for links, copies and raw-weights moves. Each path
 * yields a report or an error, and execute then emits a models event naming the handled
 * repositories. Blocking filesystem work runs through rt::offload with a stop check tied to the
 * operation's cancellation.
 */
#include "modules/model_import/engine/import_engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <map>
#include <stdexcept>
#include <utility>

#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/model_import/engine/copy/import_staging.hpp"
#include "modules/model_import/engine/hugging_face/hub_import.hpp"
#include "modules/model_import/engine/private/private_import.hpp"
#include "modules/model_import/source/probe.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/arrival/activity.hpp"
#include "modules/arrival/target_hold.hpp"
#include "modules/staging/inventory.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::model_import {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "gpu_morvane_worker::model_import";

ImportError fail(std::string text) { return ImportError::message(std::move(text)); }

// The state one run shares across its paths: manifest and local_models are empty until run_engine
// fills them, and selected holds the request's selected unit ids.
struct EngineRun {
  HubImportScope scope;
  ImportModelFolderPayload request;
  std::shared_ptr<const manifest::Manifest> manifest;
  std::optional<std::string> local_models;
  std::set<std::string> selected;
};

// Takes its arguments by value, so the offloaded call holds its own copies while it runs on the
// pool.
std::expected<ModelFolderProbe, module::ModuleError> probe_again(std::shared_ptr<const manifest::Manifest> manifest,
                                                                 std::string path, ImportStopCheck check,
                                                                 std::optional<std::string> local_models) {
  return probe_model_folder_source(manifest.get(), path, check, local_models);
}

std::string_view mode_title(ImportMode mode) {
  switch (mode) {
    case ImportMode::Link: return "Link";
    case ImportMode::Move: return "Move";
    case ImportMode::Copy: return "Copy";
  }
  // Reached only for a value outside the enumerators; it reads as Copy.
  return "Copy";
}

// ---- residual move source ----

struct ResidualMoveEntry {
  /// Still in the source: where it lies and the preflight's record of it
  /// (it is held to the preflight once it is renamed).
  std::optional<AuditedRepository> present;
  /// What the preflight found of it; a consumed one is checked by its
  /// repository record.
  MovePreflight preflight;
};

// Passed by value into the offloaded inspection, so the worker thread owns every field it reads.
struct ResidualInspection {
  std::string path;
  std::shared_ptr<const manifest::Manifest> manifest;
  std::optional<std::string> local_models;
  ProbeModelFolderResponse preflight;
  std::set<std::string> selected;
};

// A repository counts as selected when any one of its units is selected.
bool is_selected(const ProbeRepository& repository, const std::set<std::string>& selected) {
  for (const std::string& id : repository.unitIds) {
    if (selected.contains(id)) return true;
  }
  return false;
}

// Checks that the source still resolves to the preflight's canonical path and lies in an allowed
// scope, and that no repository the preflight did not list has appeared beside the listed ones. It
// then sorts each repository: absent and selected (consumed by the move), present and selected (to
// be moved), or present and unselected (held to the preflight here).
std::expected<std::vector<ResidualMoveEntry>, std::string> inspect_residual_move_source(ResidualInspection in,
                                                                                        ImportStopCheck check) {
  if (auto valid = validate_import_path(in.path); !valid) return std::unexpected(valid.error().text());
  std::error_code ec;
  const fs::path source = fs::canonical(in.path, ec);
  if (ec) return std::unexpected("cannot resolve move source: " + ec.message());
  // A source whose canonical path is not valid UTF-8, or differs from the path the preflight
  // recorded, is rejected before anything inside it is read.
  if (!text::is_valid_utf8(source.native()) || source.native() != in.preflight.canonicalPath) {
    return std::unexpected("move source no longer resolves to its preflight path");
  }
  const cache::ResolvedCacheDisks disks = resolve_import_cache_disks(in.manifest.get(), in.local_models);
  const fs::path primary = fs::canonical(fs::path(disks.primary_disk.host_path), ec);
  if (ec) return std::unexpected("cannot resolve primary cache folder: " + ec.message());
  struct stat primary_st {};
  if (::stat(primary.c_str(), &primary_st) != 0) {
    return std::unexpected("cannot inspect primary cache: " + system_error_text(errno));
  }
  // The primary's canonical path and its device both come from this stat; the device later bounds
  // the unselected repositories' walks.
  const SourceScope scope = classify_source_scope(disks, source, primary);
  if (!scope.allowed) return std::unexpected("move source is outside the fixed browse scope and cache roots");

  // Expected repository names are grouped by parent directory so each parent is listed only once;
  // "." is the source itself and has no name to expect.
  std::map<fs::path, std::set<std::string>> expected_names;
  for (const ProbeRepository& repository : in.preflight.repositories) {
    if (repository.sourceRelativePath == ".") continue;
    const fs::path joined = source / repository.sourceRelativePath;
    if (!joined.has_parent_path()) return std::unexpected("repository source has no parent");
    if (!joined.has_filename()) return std::unexpected("repository source has no name");
    expected_names[joined.parent_path()].insert(joined.filename().native());
  }
  for (const auto& [parent, names] : expected_names) {
    auto listed = list_directory_names(parent);
    if (!listed) {
      // A missing parent is skipped, since every repository under it may already have been moved
      // away.
      if (listed.error() == ENOENT) continue;
      return std::unexpected("cannot inspect residual move source: " + system_error_text(listed.error()));
    }
    for (const std::string& name : *listed) {
      if (auto stop = check()) return std::unexpected(std::move(*stop));
      // Only names that are valid UTF-8 and parse as repository directory names are held to the
      // expected set; other files are ignored.
      if (!text::is_valid_utf8(name) || !cache::parse_repo_dir_name(name)) continue;
      if (!names.contains(name)) return std::unexpected("move source contains unexpected repository " + name);
    }
  }

  std::vector<ResidualMoveEntry> entries;
  for (std::size_t index = 0; index < in.preflight.repositories.size(); ++index) {
    const ProbeRepository& repository = in.preflight.repositories[index];
    if (auto stop = check()) return std::unexpected(std::move(*stop));
    auto preflight = move_preflight_of(in.preflight, index);
    // Fails when the preflight's unit slices do not cover this repository, and that is reported as
    // a change.
    if (!preflight) return std::unexpected("repository " + repository.hfRepo + " changed since the move preflight");
    const bool selected = is_selected(repository, in.selected);
    const fs::path path = repository.sourceRelativePath == "." ? source : source / repository.sourceRelativePath;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return std::unexpected("cannot inspect residual repository " + repository.hfRepo + ": " +
                               system_error_text(errno));
      }
      // Absence is accepted only for a selected repository, which the interrupted move may have
      // taken; an unselected one must still be there.
      if (!selected) {
        return std::unexpected("unselected repository " + repository.hfRepo + " is absent from the residual move source");
      }
      // An entry with no `present` value is later verified as consumed, held to its preflight.
      ResidualMoveEntry entry;
      entry.preflight = std::move(*preflight);
      entries.push_back(std::move(entry));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected("residual repository " + repository.hfRepo + " is not a real directory");
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected("cannot resolve residual repository " + repository.hfRepo + ": " + ec.message());
    // The canonical path must be the source or lie under it; a path that resolves elsewhere
    // through a link is rejected.
    if (canonical != source && !paths::at_or_under(canonical, source)) {
      return std::unexpected("residual repository " + repository.hfRepo + " escaped the selected source");
    }
    if (selected) {
      // Held to the preflight in the take-over's walk after its rename:
      // the move looks at each entry once.
      ResidualMoveEntry entry;
      entry.present.emplace();
      entry.present->directory = canonical;
      // The directory found here is the one the move may take.
      auto place = files::open_checked_place(canonical);
      if (!place) {
        return std::unexpected("cannot inspect residual repository " + repository.hfRepo + ": " +
                               system_error_text(place.error()));
      }
      // Records the identity of the directory opened here, so the later move acts only on this
      // same directory.
      entry.present->directory_id = files::file_id_of(place->entry);
      entry.present->repository = repository;
      entry.preflight = std::move(*preflight);
      entries.push_back(std::move(entry));
      continue;
    }
    // An unselected repository stays: it is held to the preflight here.
    const SourceBounds bounds{source, static_cast<std::uint64_t>(primary_st.st_dev),
                              scope.ownership == SourceOwnership::Referenced};
    if (auto held = check_source_repository(canonical, *preflight, check, bounds); !held) {
      return std::unexpected(held.error().text());
    }
  }
  return entries;
}

// The outcome holds exactly one alternative; anything that is not published is taken as failed.
void add_outcome(RepositoryOutcome outcome, std::vector<PublishedImport>& published, std::vector<FailedImport>& failed) {
  if (auto* ok = std::get_if<PublishedImport>(&outcome)) {
    published.push_back(std::move(*ok));
  } else {
    failed.push_back(std::move(std::get<FailedImport>(outcome)));
  }
}

// Selected repositories still present are imported in Move mode, each held to its preflight, and
// those already gone are verified in the destination. An import failure is recorded in the report
// and the loop goes on, whereas a verification error ends the whole run.
asio::awaitable<ImportResult<ImportReport>> reconcile_residual_move(EngineRun& run) {
  const ImportOperationPtr& op = run.scope.operation;
  arrival::ActivityHandle activity = arrival::start_model_activity(*run.scope.ctx, run.request.operationId, run.request.path);
  arrival::report_activity_detail(activity, "reconciling residual move source");
  ResidualInspection inspection;
  inspection.path = run.request.path;
  inspection.manifest = run.manifest;
  inspection.local_models = run.local_models;
  inspection.preflight = run.request.expected;
  inspection.selected = run.selected;
  std::expected<std::vector<ResidualMoveEntry>, std::string> entries;
  try {
    // The inspection runs on the blocking pool; a thrown exception becomes a task failure instead
    // of escaping the coroutine.
    entries = co_await rt::offload(inspect_residual_move_source, std::move(inspection), check_import_not_cancelled(op));
  } catch (const std::exception& e) {
    co_return std::unexpected(ImportError::task_failed("model move reconciliation task failed", e.what()));
  }
  if (!entries) co_return std::unexpected(fail(std::move(entries.error())));
  std::vector<PublishedImport> published;
  std::vector<FailedImport> failed;
  for (ResidualMoveEntry& entry : *entries) {
    // Cancellation is checked only between repositories; those already imported stay published.
    if (op->is_cancelled()) co_return std::unexpected(ImportError::cancelled());
    if (entry.present) {
      // The name is copied before `present` is moved into the import, so a failure can still name
      // the repository.
      const std::string hf_repo = entry.present->repository.hfRepo;
      auto imported = co_await import_hugging_face_repository(run.scope, std::move(*entry.present), run.selected,
                                                              ImportMode::Move, std::move(entry.preflight));
      if (imported) {
        published.push_back(std::move(*imported));
      } else {
        failed.push_back(FailedImport{hf_repo, imported.error().text()});
      }
      continue;
    }
    std::string absent = "destination is absent after the repository was consumed";
    ProbeRepository repository = entry.preflight.repository;
    auto checked = co_await verify_consumed_repository(run.scope, std::move(repository), std::move(absent), false,
                                                       std::move(entry.preflight));
    // An error here aborts the run, so repositories that come after it are not verified.
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    add_outcome(std::move(*checked), published, failed);
  }
  co_return build_import_report(run.request.operationId, std::move(published), std::move(failed));
}

// Reached only for a move whose source no longer exists. A private model is rebuilt as one
// repository and checked against its persisted root hash. Hub repositories are each checked
// against their preflight, and every one of them must have been selected.
asio::awaitable<ImportResult<ImportReport>> verify_consumed_repositories(EngineRun& run) {
  const ProbeModelFolderResponse& preflight = run.request.expected;
  const bool private_model = preflight.kind == ModelFolderKind::RawWeights;
  std::vector<ProbeRepository> repositories;
  if (private_model) {
    // A private model moved before: verified against the persisted proof.
    if (!run.request.slug) co_return std::unexpected(fail("raw move retry has no slug"));
    const std::string repo_id = private_repository_id(*run.request.slug);
    // Without the proof nothing can be checked, so the repository is reported as failed with
    // instructions rather than returned as an error.
    if (!run.request.expectedRootSha256) {
      std::vector<FailedImport> unproven;
      unproven.push_back(FailedImport{repo_id, "source was consumed but the expected rootSha256 proof was not "
                                               "persisted; verify the destination manually before retrying"});
      std::vector<PublishedImport> none;
      co_return build_import_report(run.request.operationId, std::move(none), std::move(unproven));
    }
    ProbeRepository repository;
    repository.hfRepo = repo_id;
    // The revision field carries the expected root hash, which is the proof the consumed
    // destination is checked by.
    repository.revision = *run.request.expectedRootSha256;
    repository.sourceRelativePath = ".";
    repository.unitIds = run.request.selectedUnitIds;
    repository.modes = preflight.modes;
    repository.sizeBytes = preflight.totalBytes;
    repository.rootFullyListed = true;
    repositories.push_back(std::move(repository));
  } else {
    // An absent source means every repository in it is gone, which is consistent only if every one
    // of them was selected for the move.
    for (const ProbeRepository& repository : preflight.repositories) {
      if (!is_selected(repository, run.selected)) {
        co_return std::unexpected(fail("move source is absent while an unselected repository must remain present"));
      }
    }
    repositories = preflight.repositories;
  }
  std::vector<PublishedImport> published;
  std::vector<FailedImport> failed;
  for (std::size_t i = 0; i < repositories.size(); ++i) {
    std::string absent = "destination is absent after the source was consumed";
    // A private model is checked by its proof, a hub repository by its
    // preflight.
    std::optional<MovePreflight> held_to = private_model ? std::nullopt : move_preflight_of(preflight, i);
    auto checked = co_await verify_consumed_repository(run.scope, repositories[i], std::move(absent), private_model,
                                                       std::move(held_to));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    add_outcome(std::move(*checked), published, failed);
  }
  ImportReport report = build_import_report(run.request.operationId, std::move(published), std::move(failed));
  arrival::ActivityHandle activity = arrival::start_model_activity(*run.scope.ctx, run.request.operationId, run.request.path);
  arrival::report_activity_detail(activity, "verified previously moved repositories");
  co_return report;
}

// ---- link, copy and raw-weights moves: the preflight re-check ----

asio::awaitable<ImportResult<ImportReport>> recheck_and_import(EngineRun& run) {
  const ImportOperationPtr& op = run.scope.operation;
  arrival::ActivityHandle activity = arrival::start_model_activity(*run.scope.ctx, run.request.operationId, run.request.path);
  arrival::report_activity_detail(activity, "analysing import source");
  std::expected<ModelFolderProbe, module::ModuleError> probe;
  try {
    probe = co_await rt::offload(probe_again, run.manifest, run.request.path, check_import_not_cancelled(op),
                                 run.local_models);
  } catch (const std::exception& e) {
    co_return std::unexpected(ImportError::task_failed("model import preflight task failed", e.what()));
  }
  if (!probe) co_return std::unexpected(fail(probe.error().text()));
  // The whole probe response must equal the one the request carries; any difference, however
  // small, aborts before anything is written.
  if (!(probe->response == run.request.expected)) {
    co_return std::unexpected(fail("model import source changed since the preflight; probe the folder again"));
  }
  // Only selected units are checked; the first whose mode is unavailable stops the run, with its
  // own reason when it has one.
  for (const ProbeImportUnit& unit : probe->response.units) {
    if (!run.selected.contains(unit.id)) continue;
    const ModeAvailability& availability = unit.modes.of(run.request.mode);
    if (availability.available) continue;
    if (availability.reason) co_return std::unexpected(fail(*availability.reason));
    co_return std::unexpected(fail("selected import mode " + std::string(mode_title(run.request.mode)) + " is unavailable"));
  }
  if (run.request.expected.kind == ModelFolderKind::RawWeights) {
    // Raw weights go to the private import, using the canonical path this probe found.
    co_return co_await import_private_model(run.scope, run.request, probe->canonical_path);
  }
  std::vector<PublishedImport> published;
  std::vector<FailedImport> failed;
  for (AuditedRepository& audit : probe->audits) {
    if (op->is_cancelled()) co_return std::unexpected(ImportError::cancelled());
    bool chosen = false;
    // A repository is imported when any of its unit plans is selected; the others are skipped and
    // appear in neither list.
    for (const ImportUnitPlan& plan : audit.plans) chosen = chosen || run.selected.contains(plan.unit_id);
    if (!chosen) continue;
    const std::string hf_repo = audit.repository.hfRepo;
    auto imported = co_await import_hugging_face_repository(run.scope, std::move(audit), run.selected, run.request.mode);
    if (imported) {
      published.push_back(std::move(*imported));
    } else {
      failed.push_back(FailedImport{hf_repo, imported.error().text()});
    }
  }
  co_return build_import_report(run.request.operationId, std::move(published), std::move(failed));
}

/// What the engine reads before it starts: the manifest and local models
/// folder as last read, the primary root (its hub made) and whether the
/// source is still there.
struct EngineSetting {
  std::shared_ptr<const manifest::Manifest> manifest;
  std::optional<std::string> local_models;
  fs::path primary_root;
  // Existing hubs of the other cache disks, canonical, with the primary's own hub left out.
  std::vector<fs::path> other_hubs;
  bool source_present = false;
};

// The hubs of every cache disk the node knows that exist (canonical), the
// primary's first.
std::vector<fs::path> known_hubs(const cache::ResolvedCacheDisks& disks) {
  // Starts with the primary's root, so its hub comes first when it exists; roots whose hub is
  // missing or fails to resolve are skipped, and two roots that share one canonical hub give a
  // single entry.
  std::vector<fs::path> out;
  std::vector<std::string> roots{disks.primary_disk.host_path};
  for (const cache::ResolvedCacheDisk& disk : disks.disks) roots.push_back(disk.host_path);
  for (const std::string& root : roots) {
    std::error_code ec;
    const fs::path hub = fs::canonical(fs::path(root) / "hub", ec);
    if (ec || !fs::is_directory(hub, ec) || std::ranges::find(out, hub) != out.end()) continue;
    out.push_back(hub);
  }
  return out;
}

ImportResult<EngineSetting> read_engine_setting(manifest::ManifestSummaryCachePtr manifests, fs::path manifest_path,
                                                std::string source) {
  EngineSetting out;
  out.manifest = manifests->manifest(manifest_path);
  out.local_models = manifests->local_models_path(manifest_path);
  const cache::ResolvedCacheDisks disks = resolve_import_cache_disks(out.manifest.get(), out.local_models);
  const fs::path primary(disks.primary_disk.host_path);
  std::error_code ec;
  // Creating the primary hub first means it exists when known_hubs looks for it.
  fs::create_directories(primary / "hub", ec);
  if (ec) return std::unexpected(fail("cannot create primary model hub: " + ec.message()));
  out.primary_root = fs::canonical(primary, ec);
  if (ec) return std::unexpected(fail("cannot resolve primary cache folder: " + ec.message()));
  for (fs::path& hub : known_hubs(disks)) {
    // Only hubs that differ from the canonical primary root's hub are counted as other hubs.
    if (hub != out.primary_root / "hub") out.other_hubs.push_back(std::move(hub));
  }
  // With the error code form, a source that cannot be checked counts as absent.
  out.source_present = fs::exists(fs::path(source), ec);
  return out;
}

asio::awaitable<ImportResult<ImportReport>> run_engine(EngineRun& run) {
  const ImportOperationPtr& op = run.scope.operation;
  if (op->is_cancelled()) co_return std::unexpected(ImportError::cancelled());
  auto setting = co_await rt::offload(&read_engine_setting, run.scope.services->manifest, run.scope.ctx->manifest_path,
                                      run.request.path);
  if (!setting) co_return std::unexpected(std::move(setting.error()));
  run.manifest = std::move(setting->manifest);
  run.local_models = std::move(setting->local_models);
  run.scope.primary_root = std::move(setting->primary_root);
  run.scope.other_hubs = std::move(setting->other_hubs);

  const bool present = setting->source_present;
  const bool move = run.request.mode == ImportMode::Move;
  // Routing: absent and not a move is an error, absent and a move verifies what was consumed, a
  // hub move with its source still present reconciles it, and every other case probes again and
  // imports.
  if (!present && !move) co_return std::unexpected(fail("model import source no longer exists"));
  if (!present) co_return co_await verify_consumed_repositories(run);
  if (move && run.request.expected.kind != ModelFolderKind::RawWeights) co_return co_await reconcile_residual_move(run);
  co_return co_await recheck_and_import(run);
}

asio::awaitable<ImportResult<ImportReport>> execute(ImportEngineServicesPtr services, ImportOperationPtr operation,
                                                    module::ModuleContextPtr ctx) {
  EngineRun run;
  run.scope.services = services;
  run.scope.operation = operation;
  run.scope.ctx = ctx;
  run.request = operation->request();
  for (const std::string& id : run.request.selectedUnitIds) run.selected.insert(id);
  // The outcome is kept, not returned at once, so the models event below runs on success and on
  // failure alike.
  ImportResult<ImportReport> result = co_await run_engine(run);
  // Repositories published before a failure stay, and the hub watcher
  // ignores the worker's own writes: announce them on every path. A report
  // names every repository the import handled, which alone are scanned
  // again; after an error any may have changed.
  std::string reason = "imported";
  cache::CacheTablesPtr tables = services->cache;
  // Left empty on an error; on success it lists every published and failed repository by name.
  std::optional<std::vector<std::string>> handled;
  cache::MeasuredTrees measured;
  if (result) {
    handled.emplace();
    for (const PublishedImport& published : result->published) {
      handled->push_back(published.hf_repo);
      // Only published repositories with a measured size are passed on; a repeated name keeps its
      // last size.
      if (published.tree_bytes) measured.insert_or_assign(published.hf_repo, *published.tree_bytes);
    }
    for (const FailedImport& failed : result->failed) handled->push_back(failed.hf_repo);
  }
  auto emitting = staging::emit_models_event_of(std::move(reason), ctx, std::move(tables), std::move(handled),
                                                std::move(measured));
  // The event is awaited before the result is returned, so the caller sees the report only after
  // the announcement.
  co_await std::move(emitting);
  co_return result;
}

// The hubs of every cache disk the manifest knows.
std::vector<fs::path> hubs_of(manifest::ManifestSummaryCachePtr manifests, fs::path manifest_path) {
  // Reads the manifest as last cached and resolves the same disks an import would.
  const auto manifest = manifests->manifest(manifest_path);
  return known_hubs(resolve_import_cache_disks(manifest.get(), manifests->local_models_path(manifest_path)));
}

// The hold on `repo_id`'s primary target that the start takes before it
// touches what a killed import left of it.
asio::awaitable<arrival::ArrivalResult<arrival::TargetHold>> hold_primary_target(const ImportEngineServices& services,
                                                                                 std::string repo_id) {
  model_target::ModelTarget target;
  target.repo_id = std::move(repo_id);
  target.store = model_target::ModelTargetStore::Primary;
  // The hold keeps any import of the same primary target out while the start settles what a killed
  // import left.
  return arrival::hold_model_target(services.target_locks, std::move(target), services.cache->self_writes, nullptr);
}

}  // namespace

// For each hub, in order: stale temporaries, recorded source removals, then each interrupted move
// under its target's hold, then unrecorded staging places, then pending ownership marks. Any
// exception stops the whole sweep and is logged, never rethrown.
asio::awaitable<void> recover_interrupted_moves(ImportEngineServices services, std::string node_id,
                                                fs::path manifest_path) {
  try {
    const auto hubs = co_await rt::offload(&hubs_of, services.manifest, manifest_path);
    for (const fs::path& hub : hubs) {
      // What killed writes left beside the staging places (the records of
      // sources, the copies of moved files) goes first.
      co_await rt::offload(&files::remove_stale_temporaries_in, hub);
      co_await rt::offload(&sweep_moved_source_removals, hub);
      const auto left = co_await rt::offload(&find_interrupted_moves, hub);
      for (const InterruptedMove& move : left) {
        // A move whose hold cannot be taken is logged and left for a later start.
        auto held = co_await hold_primary_target(services, move.repo_id);
        if (!held) {
          log::warn(kLogTarget, "cannot settle the move left in " + move.staging.string() + ": " + held.error().text());
          continue;
        }
        // The hold lives until the end of this iteration, which covers the whole settle call.
        const arrival::TargetHold hold = std::move(*held);
        // No preflight exists at startup, so the move is settled without one.
        co_await rt::offload(&settle_interrupted_move, move, node_id, services.cache->reservations,
                             static_cast<const MovePreflight*>(nullptr));
      }
      // A staging place no record names that holds no staged file (a move
      // killed before it recorded its source, a link or copy that failed
      // before its first file) goes: on a disk that is not the primary no
      // retry would ever sweep it. A resumable copy stays.
      const auto places = co_await rt::offload(&find_unrecorded_staging_places, hub);
      for (const InterruptedMove& place : places) {
        auto held = co_await hold_primary_target(services, place.repo_id);
        // A place whose hold cannot be taken is skipped without a log entry.
        if (!held) continue;
        const arrival::TargetHold hold = std::move(*held);
        co_await rt::offload(&sweep_import_staging_leftover, place.staging);
      }
      // A link or copy killed between its marker and the removal of its
      // pending mark keeps both until they are settled here.
      co_await rt::offload(&cache::finish_settled_pending_ownership, hub);
    }
  } catch (const std::exception& e) {
    log::warn(kLogTarget, std::string("settling interrupted model moves failed: ") + e.what());
  }
}

ImportEngineFn new_import_engine(ImportEngineServices services) {
  // Each of the three services is required; a missing one fails at construction instead of during
  // an import.
  if (!services.target_locks || !services.cache || !services.manifest) {
    throw std::invalid_argument("the import engine needs the process's target locks, cache tables and manifest");
  }
  // One read-only copy of the services is shared by every call the returned function makes.
  auto shared = std::make_shared<const ImportEngineServices>(std::move(services));
  return [shared](ImportOperationPtr operation, module::ModuleContextPtr ctx) {
    return execute(shared, std::move(operation), std::move(ctx));
  };
}

}  // namespace mrvn::model_import
