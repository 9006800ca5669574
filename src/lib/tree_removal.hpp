// Removal of a directory tree beneath descriptors: every directory is
// opened relative to its parent without following a link, entries are
// removed with unlinkat relative to those descriptors, and nothing on
// another file system than the one the removal started on is touched. A
// place others can write (a user's folder, or a tree of theirs the worker
// set aside) is removed only this way. Plain blocking work; errors are
// texts for the caller to wrap.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace mrvn::files {

/// Directory levels a removed tree may hold below its top.
inline constexpr unsigned kMaxRemovalDepth = 64;

/// Removes the entry `name` of the directory open at `parent_fd` (shown as
/// `shown` in messages): a link or file is unlinked, never followed; a
/// directory is emptied and removed. Before anything is removed the whole
/// tree is checked: every entry must lie on the device of the top entry,
/// be no deeper than `kMaxRemovalDepth` and stay readable, else nothing is
/// removed ("{} lies on another filesystem", "{} exceeds the removal depth
/// of {}", "cannot inspect {}: {}"). A tree that changes while it is
/// removed fails at the changed entry ("cannot remove {}: {}"). An absent
/// entry fails with ENOENT's text.
[[nodiscard]] std::expected<void, std::string> remove_tree_at(int parent_fd, const std::string& name,
                                                              const std::filesystem::path& shown);

/// `remove_tree_at` of the last component of `path` in its directory,
/// opened by its path (a place of the worker's own, such as a hub); an
/// absent entry counts as removed.
[[nodiscard]] std::expected<void, std::string> remove_tree_in_dir(const std::filesystem::path& path);

}  // namespace mrvn::files
