/*
 * Deletes selected import units from a previously probed model folder, first checking that the
 * folder still matches the probe. A raw-weights folder is re-probed and removed whole. A hub cache
 * is re-resolved, re-scoped and planned repository by repository before anything is deleted. Each
 * plan either removes the repository directory or unlinks its chosen units' snapshot files, plus
 * blobs no snapshot link still reaches. Directories are opened level by level through
 * DirectoryChain on the repository's device. A vanished source or repository counts as already
 * absent only when that agrees with the selection.
 */
#include "modules/model_import/cleanup/source_cleanup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "modules/model_import/cleanup/tree_removal.hpp"
#include "modules/model_import/plan/hub_audit.hpp"
#include "modules/model_import/source/probe.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/model_import/source/source_walk.hpp"
#include "modules/model_import/validate/import_request.hpp"

namespace mrvn::model_import {
namespace fs = std::filesystem;

namespace {

using module::ModuleError;
using Cleanup = std::expected<ModelFolderCleanupReply, ModuleError>;
using Check = std::expected<void, ModuleError>;

// Shared refusal text for any source that is, or holds, a referenced cache. It is used in
// validation, in hub cleanup and by refuse_cache_holders.
constexpr std::string_view kReadOnly = "referenced cache sources are read-only";
// Directory names with this prefix count as repositories when looking for ones added since the
// probe.
constexpr std::string_view kRepoDirPrefix = "models--";

// failed marks a condition found on disk; refused marks a malformed payload.
std::unexpected<ModuleError> failed(std::string text) { return std::unexpected(ModuleError::failed(std::move(text))); }
std::unexpected<ModuleError> refused(std::string text) {
  return std::unexpected(ModuleError::bad_payload(std::move(text)));
}

// realpath resolves every link and ".." and needs the path to exist. A missing path therefore
// gives ENOENT, which callers use to tell a vanished source from other errors. The buffer realpath
// allocates is freed after copying.
std::expected<fs::path, int> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

std::expected<fs::path, ModuleError> primary_cache_folder(const cache::ResolvedCacheDisks& disks) {
  auto primary = canonical_path(disks.primary_disk.host_path);
  if (!primary) return failed("cannot resolve primary cache folder: " + system_error_text(primary.error()));
  return *primary;
}

/// A source that is or holds a read-only cache root or the local shared
/// origin would take that cache with it; one that holds the primary cache
/// folder would take the node's own cache.
Check refuse_cache_holders(const cache::ResolvedCacheDisks& disks, const fs::path& source, const fs::path& primary) {
  // The roots are copied so that the local shared origin, when it is a host path, joins the same
  // check.
  std::vector<std::string> roots = disks.read_only_roots;
  if (disks.shared_origin) {
    if (const auto* local = std::get_if<manifest::SharedOrigin::Path>(&disks.shared_origin->value)) {
      roots.push_back(local->hostPath);
    }
  }
  for (const auto& root : roots) {
    // A root that cannot be resolved is still checked, in lexically normalized form.
    const fs::path where = canonical_path(root).value_or(fs::path(root).lexically_normal());
    // The check fires when a root is at or below the source. For example, root /data/ro/hub with
    // source /data/ro is refused.
    if (paths::at_or_under(where, source)) return failed(std::string(kReadOnly));
  }
  if (paths::at_or_under(primary, source)) return failed("source folder cannot be the primary cache or contain it");
  return {};
}

/// A source that vanished may be reported as gone only while its probed
/// path is still one the node allows, with the same ownership.
Check check_absent_source_authorized(const cache::ResolvedCacheDisks& disks, const ProbeModelFolderResponse& expected) {
  auto primary = primary_cache_folder(disks);
  if (!primary) return std::unexpected(std::move(primary.error()));
  // The probed path is classified again against the current roots. A Referenced source never
  // qualifies, even when classified the same as before.
  const SourceScope scope = classify_source_scope(disks, fs::path(expected.canonicalPath), *primary);
  if (!scope.allowed || scope.ownership != expected.sourceOwnership || scope.ownership == SourceOwnership::Referenced) {
    return failed("absent cleanup source is no longer authorized by its probed roots");
  }
  return {};
}

// ---- raw weights ----------------------------------------------------------

Cleanup raw_cleanup(const cache::ResolvedCacheDisks& disks, const DeleteModelFolderUnitsPayload& request,
                    const std::unordered_set<std::string_view>& selected) {
  const ProbeModelFolderResponse& expected = request.expected;
  // The first probed unit stands for the raw folder.
  const std::string& unit_id = expected.units.front().id;
  struct stat st {};
  // lstat does not follow a link at the path, so a dangling link counts as present and goes on to
  // the probe.
  if (::lstat(request.path.c_str(), &st) != 0) {
    if (errno != ENOENT) return failed("cannot inspect cleanup source: " + system_error_text(errno));
    if (auto ok = check_absent_source_authorized(disks, expected); !ok) return std::unexpected(std::move(ok.error()));
    // An authorized vanished source reports its unit as already absent, with nothing deleted.
    return ModelFolderCleanupReply{{}, {unit_id}};
  }
  auto probe = probe_model_folder_with_disks(disks, request.path, never_stop());
  if (!probe) return std::unexpected(std::move(probe.error()));
  // Any difference between the fresh probe response and the expected one refuses the cleanup.
  if (probe->response != expected) return failed("model-folder cleanup source changed since the probe");
  if (!selected.contains(unit_id)) return refused("raw cleanup must select its only unit");
  if (auto ok = refuse_cache_holders(disks, probe->canonical_path, probe->primary_cache_folder); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const fs::path& source = probe->canonical_path;
  // The tree is removed by name through a descriptor of its parent, not through its full path.
  auto parent = DirectoryChain::open(source.parent_path());
  if (!parent) return failed("cannot remove raw model source: " + system_error_text(parent.error()));
  if (auto ok = remove_tree_at(parent->fd(), source.filename().native(), source); !ok) {
    return failed("cannot remove raw model source: " + ok.error());
  }
  return ModelFolderCleanupReply{{unit_id}, {}};
}

// ---- hub repositories -----------------------------------------------------

struct RepositoryCleanupPlan {
  std::string hf_repo;
  std::vector<std::string> to_delete;
  std::vector<std::string> already_absent;
  bool whole_repository = false;
  std::optional<fs::path> directory;
  std::optional<AuditedRepository> audit;
};

// primary_device is the primary cache folder's device, which bounds walks and deletions.
// hub_cleanup sets referenced to false because referenced sources are refused before this point.
struct HubSource {
  fs::path path;
  std::uint64_t primary_device = 0;
  bool referenced = false;
};

/// Refuses a hub cache that gained a repository directory since the probe
/// (complete or not).
Check refuse_new_repositories(const HubSource& source, const ProbeModelFolderResponse& expected) {
  // Expected names are grouped by parent so each parent is listed once. A repository at the source
  // root (".") has no siblings to check.
  std::map<fs::path, std::set<std::string>> expected_names;
  for (const auto& repo : expected.repositories) {
    if (repo.sourceRelativePath == ".") continue;
    const fs::path dir = source.path / repo.sourceRelativePath;
    if (!dir.has_parent_path()) return refused("cleanup repository has no parent");
    if (!dir.has_filename()) return refused("cleanup repository has no name");
    expected_names[dir.parent_path()].insert(dir.filename().native());
  }
  for (const auto& [parent, names] : expected_names) {
    auto listed = list_directory_names(parent);
    if (!listed) {
      // A parent that no longer exists is skipped; plan_repository handles a vanished repository.
      if (listed.error() == ENOENT) continue;
      return failed("cannot inspect cleanup repository parent: " + system_error_text(listed.error()));
    }
    for (const auto& name : *listed) {
      // The UTF-8 conversion is used only for the prefix test; membership compares the raw name.
      if (text::to_valid_utf8(name).starts_with(kRepoDirPrefix) && !names.contains(name)) {
        return failed("cleanup source contains a new repository since the probe");
      }
    }
  }
  return {};
}

bool same_unit_but_modes(const ProbeImportUnit& current, const ProbeImportUnit& expected) {
  // The copy takes the expected modes, so modes are the only field allowed to differ. kind is also
  // compared explicitly.
  ProbeImportUnit a = current;
  a.modes = expected.modes;
  return a.kind == expected.kind && a == expected;
}

std::expected<RepositoryCleanupPlan, ModuleError> plan_repository(
    const HubSource& source, const ProbeRepository& expected,
    const std::unordered_map<std::string_view, const ProbeImportUnit*>& unit_index,
    const std::unordered_set<std::string_view>& selected) {
  // chosen keeps only this repository's selected units. Sorting makes the reply order independent
  // of the probe's order.
  std::vector<std::string> chosen;
  for (const auto& id : expected.unitIds) {
    if (selected.contains(id)) chosen.push_back(id);
  }
  // True when every unit of the repository is chosen, which includes a repository with no units.
  const bool all_selected = chosen.size() == expected.unitIds.size();
  std::ranges::sort(chosen);
  RepositoryCleanupPlan plan;
  plan.hf_repo = expected.hfRepo;

  // "." means the source folder itself is the repository.
  const fs::path dir = expected.sourceRelativePath == "." ? source.path : source.path / expected.sourceRelativePath;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return failed("cannot inspect cleanup repository " + expected.hfRepo + ": " + system_error_text(errno));
    }
    // A vanished repository is accepted only when all its units were to go. All chosen units then
    // count as already absent, and directory and audit stay empty.
    if (!all_selected) {
      return failed("repository " + expected.hfRepo + " disappeared while unselected units were expected to remain");
    }
    plan.already_absent = std::move(chosen);
    return plan;
  }
  // Because lstat does not follow links, a repository path that is a symbolic link is refused
  // here.
  if (!S_ISDIR(st.st_mode)) return failed("cleanup repository " + expected.hfRepo + " is not a real directory");
  auto canonical = canonical_path(dir);
  if (!canonical) {
    return failed("cannot resolve cleanup repository " + expected.hfRepo + ": " + system_error_text(canonical.error()));
  }
  // A link in a parent could resolve outside the source; such a repository is refused.
  if (!paths::at_or_under(*canonical, source.path)) {
    return failed("cleanup repository " + expected.hfRepo + " escaped the selected source");
  }
  auto identity = read_hub_repository_dir(*canonical);
  if (!identity) return failed(std::move(identity.error()));
  if (identity->repo_id != expected.hfRepo || identity->revision != expected.revision) {
    return failed("repository " + expected.hfRepo + " changed identity since the cleanup probe");
  }
  // One walk feeds both the size check and the audit.
  auto walked = walk_repository_tree(*canonical, source.path, source.primary_device, never_stop());
  if (!walked) return failed(std::move(walked.error()));
  // Only growth is refused. A repository smaller than at probe time, for example after files were
  // deleted, goes on to the audit.
  if (walked->summary.total_bytes > expected.sizeBytes) {
    return failed("repository " + expected.hfRepo + " contains new content since the cleanup probe");
  }

  HubAuditInput input;
  input.repo_id = expected.hfRepo;
  input.revision = expected.revision;
  input.repository_dir = *canonical;
  input.source_folder = source.path;
  input.primary_device = source.primary_device;
  input.referenced = source.referenced;
  attach_repository_walk(input, *walked);
  auto audit = audit_hub_repository(input, never_stop());
  if (!audit) {
    // An audit failure is tolerated only when every unit is selected and the root was not fully
    // listed. Even then, the snapshot must be nothing but empty directories.
    if (!all_selected || expected.rootFullyListed) return failed(std::move(audit.error()));
    // Only empty directories left of a snapshot whose files are gone.
    auto residual = is_residual_empty_tree(*canonical / "snapshots" / expected.revision);
    if (!residual) return failed(std::move(residual.error()));
    if (!*residual) return failed(std::move(audit.error()));
  } else {
    // A change in whether the root is fully listed would change what whole_repository means, so it
    // refuses.
    if (audit->repository.rootFullyListed != expected.rootFullyListed) {
      return failed("repository " + expected.hfRepo + " root coverage changed since the cleanup probe");
    }
    const std::unordered_set<std::string_view> expected_ids(expected.unitIds.begin(), expected.unitIds.end());
    const bool new_unit =
        std::ranges::any_of(audit->units, [&](const auto& unit) { return !expected_ids.contains(unit.id); });
    if (new_unit) {
      // A fully selected GGUF repository whose quants are all gone reads as
      // one repository unit of its left-over files: still nothing to keep.
      const bool all_quants = std::ranges::all_of(expected.unitIds, [&](const auto& id) {
        const auto found = unit_index.find(id);
        return found != unit_index.end() && found->second->kind == ImportUnitKind::GgufQuant;
      });
      // Weight files, and GGUF files other than mmproj, count as weights left behind. Any other
      // leftover file does not block the cleanup.
      const bool weights_left = std::ranges::any_of(audit->files, [](const SnapshotFile& file) {
        return is_weight_file(file.relative_path) ||
               (is_gguf_file(file.relative_path) && !is_mmproj_file(file.relative_path));
      });
      if (!all_selected || !all_quants || weights_left) {
        return failed("repository " + expected.hfRepo + " contains a new unit since the cleanup probe");
      }
    }
    // Each expected unit must be in the probe's unit list. A selected unit missing from the audit
    // is simply gone; an unselected one refuses.
    for (const auto& id : expected.unitIds) {
      const auto found = unit_index.find(id);
      if (found == unit_index.end()) return refused("cleanup repository references an absent expected unit");
      const auto current = find_import_unit(audit->units, id);
      if (!current) {
        if (selected.contains(id)) continue;
        return failed("unselected cleanup unit " + id + " disappeared since the probe");
      }
      if (!same_unit_but_modes(*current, *found->second)) return failed("cleanup unit " + id + " changed since the probe");
    }
  }

  std::unordered_set<std::string_view> present;
  if (audit) {
    for (const auto& p : audit->plans) present.insert(p.unit_id);
  }
  // A chosen unit with an audit plan is deleted; without one it is reported absent. For example,
  // chosen [a, b] with plans for b only gives to_delete [b] and already_absent [a].
  for (auto& id : chosen) (present.contains(id) ? plan.to_delete : plan.already_absent).push_back(std::move(id));
  // The directory is removed whole only when all its units are chosen and the probe listed its
  // root fully. Otherwise only the units' files go.
  plan.whole_repository = all_selected && expected.rootFullyListed;
  plan.directory = *canonical;
  // The audit is kept only when it succeeded; delete_planned needs it for a partial removal.
  if (audit) plan.audit = std::move(*audit);
  return plan;
}

/// The files to remove for the units to delete: their own files and the
/// shared files that no unit staying behind still lists.
std::vector<std::size_t> files_to_remove(const AuditedRepository& audit, const std::vector<std::string>& to_delete) {
  const std::unordered_set<std::string_view> deleted(to_delete.begin(), to_delete.end());
  std::set<std::size_t> own;
  std::set<std::size_t> listed;
  std::set<std::size_t> kept;
  for (const auto& plan : audit.plans) {
    if (deleted.contains(plan.unit_id)) {
      own.insert(plan.own_files.begin(), plan.own_files.end());
      listed.insert(plan.files.begin(), plan.files.end());
    } else {
      kept.insert(plan.files.begin(), plan.files.end());
    }
  }
  // Example: deleting unit A (files {0,1}, own {0}) while B keeps files {1,2}. own is {0}, listed
  // is {0,1}, and kept is {1,2}, so file 1 stays and the result is [0]. If B kept only {2}, the
  // result would be [0,1].
  for (const std::size_t i : listed) {
    if (!kept.contains(i)) own.insert(i);
  }
  // Because sets were used, the indices come out unique and ascending.
  return {own.begin(), own.end()};
}

/// A directory below the repository directory, opened level by level on
/// the repository's filesystem with no link followed; `keep` is the depth
/// of `root` (relative to the repository), above which empty directories
/// are never removed.
struct OpenedInside {
  DirectoryChain chain;
  std::size_t keep = 0;
};

std::expected<OpenedInside, int> open_inside(const fs::path& repository, dev_t device, const fs::path& root,
                                             const fs::path& below) {
  auto chain = DirectoryChain::open(repository);
  if (!chain) return std::unexpected(chain.error());
  struct stat st {};
  if (::fstat(chain->fd(), &st) != 0) return std::unexpected(errno);
  // The repository directory itself must be on the given device, otherwise EXDEV; each later
  // descend is also passed that device.
  if (st.st_dev != device) return std::unexpected(EXDEV);
  const auto descend = [&](const fs::path& relative) -> std::expected<void, int> {
    for (const auto& part : relative) {
      const std::string name = part.native();
      // Empty and "." parts are skipped and ".." is refused with EINVAL, so the chain never climbs
      // above the repository.
      if (name.empty() || name == ".") continue;
      if (name == "..") return std::unexpected(EINVAL);
      if (auto ok = chain->descend(name, device); !ok) return ok;
    }
    return {};
  };
  if (auto ok = descend(root); !ok) return std::unexpected(ok.error());
  // keep is the depth reached after root. Empty directories opened below root may be removed,
  // while root and everything above it stay.
  const std::size_t keep = chain->depth();
  if (auto ok = descend(below); !ok) return std::unexpected(ok.error());
  return OpenedInside{std::move(*chain), keep};
}

std::string entry_text(std::string_view before, const fs::path& entry, int err) {
  return std::string(before) + display_path(entry) + ": " + system_error_text(err);
}

/// Removes the blob a removed link reached when no snapshot link still
/// reaches it.
Check remove_unreferenced_blob(const fs::path& repository, dev_t device, const fs::path& target,
                               const struct stat& target_st, const fs::path& entry) {
  const fs::path blobs = repository / "blobs";
  // Only a target strictly inside blobs is considered; the blobs directory itself and anything
  // outside it are left alone.
  if (paths::same_place(blobs, target) || !paths::at_or_under(target, blobs)) return {};
  auto referenced = snapshot_tree_links_to(repository / "snapshots", target);
  if (!referenced) return failed(std::move(referenced.error()));
  // A blob that another snapshot link still reaches is kept.
  if (*referenced) return {};
  auto opened = open_inside(repository, device, "blobs", target.lexically_relative(blobs).parent_path());
  if (!opened) {
    // A blob, or any directory leading to it, that is already gone counts as removed.
    if (opened.error() == ENOENT) return {};
    return failed(entry_text("cannot remove unreferenced cleanup blob ", target, opened.error()));
  }
  DirectoryChain& chain = opened->chain;
  const std::string name = target.filename().native();
  struct stat st {};
  if (::fstatat(chain.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return failed(entry_text("cannot remove unreferenced cleanup blob ", target, errno));
  }
  // The blob must still be the inode the link resolved to; a replaced file refuses.
  if (st.st_dev != target_st.st_dev || st.st_ino != target_st.st_ino) {
    return failed("cleanup entry " + display_path(entry) + " changed after reconciliation");
  }
  if (::unlinkat(chain.fd(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return failed(entry_text("cannot remove unreferenced cleanup blob ", target, errno));
  }
  if (auto ok = remove_empty_up_to(chain, opened->keep); !ok) return failed(std::move(ok.error()));
  return {};
}

/// Removes one listed snapshot file once it is still the file the audit
/// listed, then the directories it leaves empty and its blob.
Check remove_snapshot_file(const fs::path& repository, dev_t device, const fs::path& snapshot,
                           const SnapshotFile& file) {
  const fs::path entry = repository / snapshot / file.relative_path;
  auto opened = open_inside(repository, device, snapshot, fs::path(file.relative_path).parent_path());
  if (!opened) return failed(entry_text("cannot inspect cleanup entry ", entry, opened.error()));
  DirectoryChain& chain = opened->chain;
  const std::string name = entry.filename().native();
  struct stat st {};
  if (::fstatat(chain.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(entry_text("cannot inspect cleanup entry ", entry, errno));
  }
  // Following the entry to its real file lets the stat below describe the target, while st above
  // describes the entry itself.
  auto target = canonical_path(entry);
  if (!target) return failed(entry_text("cannot resolve cleanup entry ", entry, target.error()));
  struct stat target_st {};
  if (::stat(target->c_str(), &target_st) != 0) {
    return failed(entry_text("cannot inspect cleanup entry target ", entry, errno));
  }
  const bool link = S_ISLNK(st.st_mode);
  // A regular file must be the listed one itself; a link must still lead to
  // the listed target.
  const bool same = *target == file.source_path && S_ISREG(target_st.st_mode) &&
                    static_cast<std::uint64_t>(target_st.st_size) == file.size_bytes &&
                    target_st.st_dev == file.device && target_st.st_ino == file.inode &&
                    (link || (S_ISREG(st.st_mode) && st.st_dev == target_st.st_dev && st.st_ino == target_st.st_ino));
  if (!same) return failed("cleanup entry " + display_path(entry) + " changed after reconciliation");
  // This tests the entry's own device. A link's target device is checked separately before the
  // blob step.
  if (st.st_dev != device) return failed("cleanup entry " + display_path(entry) + " lies on another filesystem");
  if (::unlinkat(chain.fd(), name.c_str(), 0) != 0) {
    return failed(entry_text("cannot remove cleanup entry ", entry, errno));
  }
  // Directories left empty are removed up to the snapshot root, which is kept.
  if (auto ok = remove_empty_up_to(chain, opened->keep); !ok) return failed(std::move(ok.error()));
  // A blob on another filesystem is a mount inside the repository: never
  // crossed.
  if (link && target_st.st_dev == device) return remove_unreferenced_blob(repository, device, *target, target_st, entry);
  return {};
}

Check delete_planned(const RepositoryCleanupPlan& plan) {
  if (plan.whole_repository) {
    // A plan for a vanished repository has no directory, so it cannot be removed whole.
    if (!plan.directory) return failed("cleanup repository " + plan.hf_repo + " disappeared after reconciliation");
    const fs::path& dir = *plan.directory;
    auto parent = DirectoryChain::open(dir.parent_path());
    if (!parent) {
      return failed("cannot remove fully listed repository " + plan.hf_repo + ": " + system_error_text(parent.error()));
    }
    if (auto ok = remove_tree_at(parent->fd(), dir.filename().native(), dir); !ok) {
      return failed("cannot remove fully listed repository " + plan.hf_repo + ": " + ok.error());
    }
    return {};
  }
  // A partial removal needs the audit's file list and the repository directory.
  if (!plan.audit || !plan.directory) return failed("repository " + plan.hf_repo + " has no selected files left to remove");
  const AuditedRepository& audit = *plan.audit;
  const fs::path& repository = *plan.directory;
  struct stat st {};
  // The repository is checked again just before deleting, and its device bounds every later step.
  if (::lstat(repository.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failed("cleanup repository " + plan.hf_repo + " disappeared after reconciliation");
  }
  const fs::path snapshot = fs::path("snapshots") / audit.repository.revision;
  for (const std::size_t index : files_to_remove(audit, plan.to_delete)) {
    if (index >= audit.files.size()) return refused("cleanup unit references an absent file");
    // The first failure stops the loop; files already removed stay removed.
    if (auto ok = remove_snapshot_file(repository, st.st_dev, snapshot, audit.files[index]); !ok) return ok;
  }
  return {};
}

Cleanup hub_cleanup(const cache::ResolvedCacheDisks& disks, const DeleteModelFolderUnitsPayload& request,
                    const std::unordered_set<std::string_view>& selected) {
  const ProbeModelFolderResponse& expected = request.expected;
  auto canonical = canonical_path(request.path);
  if (!canonical) {
    // Unlike the raw path, the hub path resolves links first; only ENOENT counts as vanished.
    if (canonical.error() != ENOENT) return failed("cannot resolve cleanup source: " + system_error_text(canonical.error()));
    if (auto ok = check_absent_source_authorized(disks, expected); !ok) return std::unexpected(std::move(ok.error()));
    // A vanished source is accepted only when the number of distinct selected ids equals the
    // number of probed units. The reply echoes the request's selection as already absent.
    if (selected.size() != expected.units.size()) {
      return failed("cleanup source disappeared while unselected units were expected to remain");
    }
    return ModelFolderCleanupReply{{}, request.selectedUnitIds};
  }
  // The source must resolve byte for byte to the probed canonical path.
  if (canonical->native() != expected.canonicalPath) return failed("cleanup source no longer resolves to its probed path");
  auto primary = primary_cache_folder(disks);
  if (!primary) return std::unexpected(std::move(primary.error()));
  struct stat primary_st {};
  if (::stat(primary->c_str(), &primary_st) != 0) return failed("cannot inspect primary cache: " + system_error_text(errno));
  const SourceScope scope = classify_source_scope(disks, *canonical, *primary);
  if (!scope.allowed || scope.ownership != expected.sourceOwnership) {
    return failed("cleanup source ownership or authorized roots changed since the probe");
  }
  // A Referenced source is refused even when its scope still matches the probe.
  if (scope.ownership == SourceOwnership::Referenced) return failed(std::string(kReadOnly));
  if (auto ok = refuse_cache_holders(disks, *canonical, *primary); !ok) return std::unexpected(std::move(ok.error()));

  const HubSource source{*canonical, static_cast<std::uint64_t>(primary_st.st_dev), false};
  if (auto ok = refuse_new_repositories(source, expected); !ok) return std::unexpected(std::move(ok.error()));

  std::unordered_map<std::string_view, const ProbeImportUnit*> unit_index;
  // The index points into expected.units, which lives in the request for the whole call.
  for (const auto& unit : expected.units) unit_index.emplace(unit.id, &unit);

  // Every repository is checked before anything is removed.
  std::vector<RepositoryCleanupPlan> plans;
  for (const auto& repo : expected.repositories) {
    auto plan = plan_repository(source, repo, unit_index, selected);
    if (!plan) return std::unexpected(std::move(plan.error()));
    plans.push_back(std::move(*plan));
  }

  ModelFolderCleanupReply reply;
  for (const auto& plan : plans) {
    // Already-absent ids are collected even for plans with nothing to delete.
    reply.alreadyAbsentUnitIds.insert(reply.alreadyAbsentUnitIds.end(), plan.already_absent.begin(),
                                      plan.already_absent.end());
    if (plan.to_delete.empty()) continue;
    // A deletion failure stops at this repository. Earlier repositories stay deleted, and the
    // error carries no partial reply.
    if (auto ok = delete_planned(plan); !ok) return std::unexpected(std::move(ok.error()));
    reply.deletedUnitIds.insert(reply.deletedUnitIds.end(), plan.to_delete.begin(), plan.to_delete.end());
  }
  std::ranges::sort(reply.deletedUnitIds);
  std::ranges::sort(reply.alreadyAbsentUnitIds);
  return reply;
}

}  // namespace

std::expected<void, ModuleError> validate_cleanup_request(const DeleteModelFolderUnitsPayload& request) {
  if (auto ok = validate_import_path(request.path); !ok) return ok;
  // The path must equal the probe's canonical path exactly, so any other spelling, such as one
  // with a trailing slash, is refused.
  if (request.path != request.expected.canonicalPath) {
    return refused("path must equal the canonical path returned by the cleanup probe");
  }
  if (request.expected.sourceOwnership == SourceOwnership::Referenced) return refused(std::string(kReadOnly));
  if (auto ok = validate_expected_repositories(request.expected); !ok) return ok;
  return validate_expected_units(request.expected, request.selectedUnitIds, std::nullopt);
}

Cleanup cleanup_model_folder_source(const cache::ResolvedCacheDisks& disks, const DeleteModelFolderUnitsPayload& request) {
  // Duplicate selected ids collapse here; the views point into the request, which outlives the
  // call.
  const std::unordered_set<std::string_view> selected(request.selectedUnitIds.begin(), request.selectedUnitIds.end());
  if (request.expected.kind == ModelFolderKind::RawWeights) return raw_cleanup(disks, request, selected);
  return hub_cleanup(disks, request, selected);
}

std::expected<json::Value, ModuleError> cleanup_reply_json(const ModelFolderCleanupReply& reply) {
  json::Value deleted = json::Value::array();
  json::Value absent = json::Value::array();
  // Both lists go through the same loop. An id that is not valid UTF-8 fails the whole reply, and
  // the message carries a repaired form of it.
  for (const auto& [ids, out] : {std::pair{&reply.deletedUnitIds, &deleted}, std::pair{&reply.alreadyAbsentUnitIds, &absent}}) {
    for (const auto& id : *ids) {
      if (!text::is_valid_utf8(id)) {
        return failed("cannot serialize model-folder source cleanup: text is not valid UTF-8: " + text::to_valid_utf8(id));
      }
      out->push_back(id);
    }
  }
  json::Value out = json::Value::object();
  out["deletedUnitIds"] = std::move(deleted);
  out["alreadyAbsentUnitIds"] = std::move(absent);
  return out;
}

}  // namespace mrvn::model_import
