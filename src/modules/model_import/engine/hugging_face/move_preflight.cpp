/*
 * Holds one hub repository to what a move's preflight found of it, either through the tree a move
 * renamed and took over or through the directory still lying in the source. move_preflight_of cuts
 * one repository and its slice of the preflight's units out of a probe response. Both checks build
 * a HubAuditInput, attach a walk of the repository tree, run the hub audit and compare its
 * repository record and units with the preflight's. Any difference gives the same "changed since
 * the move preflight" error. The moved check rebuilds its walk from the entries the take-over
 * recorded rather than reading the disk again.
 */
#include "modules/model_import/engine/hugging_face/move_preflight.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "modules/model_import/plan/hub_audit.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/model_import/source/source_walk.hpp"

namespace mrvn::model_import {

namespace fs = std::filesystem;

namespace {

// The one error every mismatch gives; it names only the repository, not what differed.
ImportError changed(const MovePreflight& preflight) {
  return ImportError::message("repository " + preflight.repository.hfRepo + " changed since the move preflight");
}

// The audit compared with the preflight; unless `placed` (audited in its
// selected folder), with its place in the source as the preflight gave it.
ImportResult<void> compare(std::expected<AuditedRepository, std::string> audit, const MovePreflight& preflight,
                           bool placed = false) {
  // A failed audit passes its own text through rather than the "changed" error, so the caller
  // learns why it failed.
  if (!audit) return std::unexpected(ImportError::message(std::move(audit.error())));
  // An audit made at the tree's new place reports a different relative path, so the preflight's
  // path is copied in to keep the move itself from counting as a change; when placed, the audit's
  // own path must match.
  if (!placed) audit->repository.sourceRelativePath = preflight.repository.sourceRelativePath;
  // Units are compared as whole vectors, so the same units in a different order also count as a
  // change.
  if (!(audit->repository == preflight.repository) || !(audit->units == preflight.units)) {
    return std::unexpected(changed(preflight));
  }
  return {};
}

// The walk of the source the take-over's entries stand for: what
// `walk_repository_tree` of the repository gives, rooted at the tree's
// place. None when the source walk would not have accepted the tree.
std::optional<RepositoryTreeWalk> walk_of_taken_tree(const MovedTree& tree, const ImportStopCheck& stop) {
  std::vector<SeenEntry> seen;
  seen.reserve(tree.entries.size());
  for (const MovedEntry& entry : tree.entries) {
    SeenEntry out;
    // Directory maps to Directory and File to Regular; every other kind becomes a Link.
    out.kind = entry.kind == MovedEntry::Kind::Directory ? WalkedEntry::Kind::Directory
               : entry.kind == MovedEntry::Kind::File    ? WalkedEntry::Kind::Regular
                                                         : WalkedEntry::Kind::Link;
    out.relative_path = entry.relative_path;
    out.size = entry.size;
    out.device = entry.device;
    out.inode = entry.inode;
    out.link_text = entry.link_text;
    seen.push_back(out);
  }
  // The root entry's device stands for the whole tree; the caller has already checked that entries
  // is non-empty and that its front is the root.
  auto walk = walk_seen_repository_tree(tree.root, seen, tree.index, tree.entries.front().device, stop);
  if (!walk) return std::nullopt;
  return std::move(*walk);
}

// By default a move's: it was offered, so the source was the preflight's
// own, on the primary's filesystem.
HubAuditInput audit_input(const MovePreflight& preflight, const fs::path& directory, std::uint64_t device,
                          const fs::path& folder = {}, bool referenced = false) {
  HubAuditInput input;
  input.repo_id = preflight.repository.hfRepo;
  input.revision = preflight.repository.revision;
  input.repository_dir = directory;
  // With no folder given, the repository's parent directory serves as the source folder.
  input.source_folder = folder.empty() ? directory.parent_path() : folder;
  input.primary_device = device;
  input.referenced = referenced;
  return input;
}

}  // namespace

std::optional<MovePreflight> move_preflight_of(const ProbeModelFolderResponse& preflight, std::size_t index) {
  if (index >= preflight.repositories.size()) return std::nullopt;
  std::size_t from = 0;
  // The units are laid out repository after repository, so the offset is the sum of the unit
  // counts before `index`: with counts 2, 3 and 1, index 2 starts at 5 and takes units[5..6).
  for (std::size_t i = 0; i < index; ++i) from += preflight.repositories[i].unitIds.size();
  const ProbeRepository& repository = preflight.repositories[index];
  // Checking `from` first keeps the subtraction from wrapping, so a response with too few units
  // gives none instead of reading past the end.
  if (from > preflight.units.size() || repository.unitIds.size() > preflight.units.size() - from) return std::nullopt;
  MovePreflight out;
  out.repository = repository;
  const auto first = preflight.units.begin() + static_cast<std::ptrdiff_t>(from);
  out.units.assign(first, first + static_cast<std::ptrdiff_t>(repository.unitIds.size()));
  return out;
}

ImportResult<void> check_moved_repository(const MovedTree& tree, const MovePreflight& preflight,
                                          const ImportStopCheck& stop) {
  // The walk below uses the front entry as the tree root, so an empty tree or one whose first
  // entry is not the root (empty relative path) counts as changed.
  if (tree.entries.empty() || !tree.entries.front().relative_path.empty()) return std::unexpected(changed(preflight));
  auto walk = walk_of_taken_tree(tree, stop);
  if (!walk) return std::unexpected(changed(preflight));
  // The root's device is taken as the primary's, and the source folder defaults to the tree root's
  // parent.
  HubAuditInput input = audit_input(preflight, tree.root, tree.entries.front().device);
  attach_repository_walk(input, *walk);
  // Placed stays false: the tree has been renamed, so its path in the source cannot be checked
  // here.
  return compare(audit_hub_repository(input, stop), preflight);
}

ImportResult<void> check_source_repository(const fs::path& directory, const MovePreflight& preflight,
                                           const ImportStopCheck& stop, const SourceBounds& bounds) {
  struct stat st {};
  // lstat does not follow a symlink, so a link standing where the directory was fails the
  // directory test below and counts as changed.
  if (::lstat(directory.c_str(), &st) != 0) {
    return std::unexpected(ImportError::message("cannot inspect residual repository " + preflight.repository.hfRepo +
                                                ": " + system_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(changed(preflight));
  // Empty bounds hold links to the repository itself and take its own device; a probe's bounds
  // widen that to the selected folder and the primary's device.
  const fs::path& folder = bounds.folder.empty() ? directory : bounds.folder;
  const std::uint64_t device = bounds.primary_device != 0 ? bounds.primary_device : static_cast<std::uint64_t>(st.st_dev);
  // One walk feeds both the summary and the audit.
  auto walk = walk_repository_tree(directory, folder, device, stop);
  if (!walk) return std::unexpected(ImportError::message(std::move(walk.error())));
  HubAuditInput input = audit_input(preflight, directory, device, folder, bounds.referenced);
  attach_repository_walk(input, *walk);
  // With a selected folder the audit's path is relative to that folder and is compared as found;
  // otherwise the preflight's path is copied in.
  return compare(audit_hub_repository(input, stop), preflight, !bounds.folder.empty());
}

}  // namespace mrvn::model_import
