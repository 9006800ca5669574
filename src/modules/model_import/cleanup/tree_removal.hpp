// Removal inside an operator's model folder: every directory is opened
// relative to its parent without following a link, entries are removed
// with unlinkat relative to those descriptors, and nothing on another
// filesystem than the one the removal started on is touched. Plain
// blocking work; errors are texts for the caller to wrap.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/unique_fd.hpp"

namespace mrvn::model_import {

/// Directory levels a removed tree may hold below its top.
inline constexpr unsigned kMaxRemovalDepth = 64;

/// The directories of an absolute path from "/" down, each opened relative
/// to the one above it without following a link.
class DirectoryChain {
 public:
  /// Opens every component of `dir`; a component that is a link or no
  /// directory fails (ELOOP, ENOTDIR), as does any other open error.
  [[nodiscard]] static std::expected<DirectoryChain, int> open(const std::filesystem::path& dir);

  /// The innermost directory's descriptor.
  int fd() const { return fds_.back().get(); }
  /// Directories opened, "/" included.
  std::size_t depth() const { return fds_.size(); }
  /// The path of the innermost directory.
  const std::filesystem::path& path() const { return path_; }

  /// Opens the sub-directory `name` of the innermost directory (no link
  /// followed) and requires it on `device`; an errno, EXDEV for another
  /// filesystem.
  [[nodiscard]] std::expected<void, int> descend(const std::string& name, dev_t device);

  /// Removes the innermost directory while it is empty and more than
  /// `keep` directories are open, moving up one level each time; stops
  /// quietly at the first one that is not empty. An absent directory counts
  /// as removed. Else "cannot remove empty cleanup directory {}: {}".
  [[nodiscard]] std::expected<void, std::string> remove_empty_up_to(std::size_t keep);

 private:
  std::vector<UniqueFd> fds_;
  std::vector<std::string> names_;
  std::filesystem::path path_;
};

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

/// Whether some link under the directory `dir` (at most 16 levels down)
/// resolves to `target`: "snapshot tree exceeds the maximum depth of 16",
/// "cannot inspect snapshot references: {}", "cannot inspect snapshot
/// reference: {}". An absent `dir` holds none; unresolvable links are
/// ignored.
[[nodiscard]] std::expected<bool, std::string> snapshot_tree_links_to(const std::filesystem::path& dir,
                                                                      const std::filesystem::path& target);

/// Whether `dir` and its sub-directories hold nothing but directories;
/// any failure, an absent `dir` included: "cannot inspect residual active
/// snapshot: {}".
[[nodiscard]] std::expected<bool, std::string> is_residual_empty_tree(const std::filesystem::path& dir);

}  // namespace mrvn::model_import
