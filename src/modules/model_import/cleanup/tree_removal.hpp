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

#include "lib/files.hpp"
#include "lib/tree_removal.hpp"

namespace mrvn::model_import {

/// The files layer's removal beneath descriptors, the one every removal
/// of a model folder's tree uses.
using files::kMaxRemovalDepth;
using files::remove_tree_at;

/// The directories of an absolute path from "/" down, each opened relative
/// to the one above it without following a link.
using DirectoryChain = files::DirectoryChain;

/// Removes the innermost directory of `chain` while it is empty and more
/// than `keep` directories are open, moving up one level each time; stops
/// quietly at the first one that is not empty. An absent directory counts
/// as removed. Else "cannot remove empty cleanup directory {}: {}".
[[nodiscard]] std::expected<void, std::string> remove_empty_up_to(DirectoryChain& chain, std::size_t keep);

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
