// Read-only, depth-limited walks of a model source tree: the summary walk,
// which totals a folder, and the snapshot walk, which lists a repository's
// active snapshot. Directories are opened relative to their parent without
// following links; entries are visited in file-name byte order; only
// regular files, directories and links to regular files inside the
// selected folder are accepted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/unique_fd.hpp"
#include "modules/model_import/source/walked_tree_index.hpp"
#include "modules/model_import/stop_check.hpp"

namespace mrvn::model_import {

/// Directory levels below a walk's root that are accepted.
inline constexpr unsigned kMaxWalkDepth = 16;

struct SourceTreeSummary {
  /// Regular files' bytes (plus link targets' when asked for); below 2^53.
  std::uint64_t total_bytes = 0;
  /// Regular files plus links to regular files; saturating.
  std::uint64_t file_count = 0;
  /// Every regular file and link target lies on the primary device.
  bool all_on_primary_filesystem = true;
  /// Some link's text begins with "/" or could not be read.
  bool has_absolute_symlink = false;
};

/// One file of a snapshot walk, with the identity it had when listed (of
/// the target for a link), so that whoever opens it later can tell that it
/// is still the same file.
struct SnapshotFile {
  /// Below the walk root, "/"-separated; a canonical relative path.
  std::string relative_path;
  /// The file itself; for a link, the canonical path of its target.
  std::filesystem::path source_path;
  std::uint64_t size_bytes = 0;
  bool on_primary_filesystem = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  /// Listed through a symbolic link.
  bool via_link = false;

  bool operator==(const SnapshotFile&) const = default;
};

struct SnapshotWalk {
  std::vector<SnapshotFile> files;
  /// Canonical targets of every link met, as path texts.
  std::unordered_set<std::string> referenced_targets;
  bool has_absolute_symlink = false;
  /// Some link's target lies outside the repository directory.
  bool links_outside_repository = false;
};

/// One entry met by a repository walk, in walk order.
struct WalkedEntry {
  enum class Kind : std::uint8_t { Directory, Regular, Link };
  Kind kind = Kind::Regular;
  /// Below the walk root, "/"-separated.
  std::string relative_path;
  /// A link's canonical target, as a path text.
  std::string target;
  /// Of the file, or of a link's target; none for a directory.
  std::uint64_t size_bytes = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  /// A link's text begins with "/".
  bool absolute = false;
  /// The errno of reading a link's text, 0 when it was read.
  int read_error = 0;
};

/// A summary walk that also keeps every entry it met, so that a repository
/// is walked once for its summary and its audit.
struct RepositoryTreeWalk {
  SourceTreeSummary summary;
  /// The walk root as given.
  std::filesystem::path root;
  /// Its canonical path, when it could be resolved.
  std::optional<std::filesystem::path> canonical_root;
  std::vector<WalkedEntry> entries;
};

/// Totals the tree under `root`. Links must resolve inside `boundary` (the
/// selected source folder) to regular files; `count_link_targets` adds
/// their targets' sizes to `total_bytes`.
[[nodiscard]] std::expected<SourceTreeSummary, std::string> summarize_source_tree(
    const std::filesystem::path& root, const std::filesystem::path& boundary, std::uint64_t primary_device,
    bool count_link_targets, const ImportStopCheck& stop);

/// `summarize_source_tree(root, boundary, primary_device, false, stop)`,
/// keeping the entries met. A link whose target was met earlier in the walk
/// is resolved from what the walk saw of it, without another look.
[[nodiscard]] std::expected<RepositoryTreeWalk, std::string> walk_repository_tree(
    const std::filesystem::path& root, const std::filesystem::path& boundary, std::uint64_t primary_device,
    const ImportStopCheck& stop);

/// An entry of a tree that another walk saw (a moved tree's take-over),
/// in that walk's order.
struct SeenEntry {
  WalkedEntry::Kind kind = WalkedEntry::Kind::Regular;
  /// Below the root, "/"-separated; empty for the root itself.
  std::string_view relative_path;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  /// A link's text.
  std::string_view link_text;
};

/// What `walk_repository_tree(root, root, primary_device, stop)` gives of
/// a tree that another walk saw and nobody but the worker can have changed
/// since, under the same rules, from what that walk saw: `entries` (each
/// directory before what it holds) with `index` holding each of them at
/// its place among them, a link's text resolved through it alone.
[[nodiscard]] std::expected<RepositoryTreeWalk, std::string> walk_seen_repository_tree(
    const std::filesystem::path& root, std::span<const SeenEntry> entries, const WalkedTreeIndex& index,
    std::uint64_t primary_device, const ImportStopCheck& stop);

/// Lists the files under `snapshot_dir` (the walk root) of the repository
/// directory `repository_dir`, in walk order.
[[nodiscard]] std::expected<SnapshotWalk, std::string> walk_snapshot_tree(const std::filesystem::path& snapshot_dir,
                                                                          const std::filesystem::path& repository_dir,
                                                                          const std::filesystem::path& boundary,
                                                                          std::uint64_t primary_device,
                                                                          const ImportStopCheck& stop);

/// The names in directory `dir` but "." and "..", in byte order, read
/// whole; the error is an errno value. A link at `dir` itself is followed.
[[nodiscard]] std::expected<std::vector<std::string>, int> list_directory_names(const std::filesystem::path& dir);

/// Opens a listed file for reading without following a link at its last
/// component and without blocking on a FIFO, and checks that it is still
/// the regular file that was listed (device, inode and size): else "source
/// file {} changed since it was listed".
[[nodiscard]] std::expected<UniqueFd, std::string> open_listed_file(const SnapshotFile& file);

}  // namespace mrvn::model_import
