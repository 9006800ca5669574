/*
 * Implements three helpers for cleaning a model folder. The first pops empty directories off a
 * DirectoryChain, removing each relative to its parent's descriptor. The other two are read-only
 * recursive scans of a snapshot tree: one looks for a link that resolves to a target, the other
 * checks that a tree holds only directories. Both scans lstat each entry, so they never descend
 * through a link, stop past a depth limit, and report failures as text.
 */
#include "modules/model_import/cleanup/tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "lib/files.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/model_import/source/source_walk.hpp"

namespace mrvn::model_import {
namespace fs = std::filesystem;

namespace {

using Step = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string errno_text(std::string_view before, const fs::path& path, int err) {
  return std::string(before) + display_path(path) + ": " + system_error_text(err);
}

// Each link is resolved with realpath and compared to `target` as an exact path. Links that cannot
// be resolved are skipped, and a missing `dir` answers false.
std::expected<bool, std::string> links_to(const fs::path& dir, const fs::path& target, unsigned depth) {
  if (depth > kMaxWalkDepth) {
    return fail("snapshot tree exceeds the maximum depth of " + std::to_string(kMaxWalkDepth));
  }
  auto names = list_directory_names(dir);
  if (!names) {
    if (names.error() == ENOENT) return false;
    return fail("cannot inspect snapshot references: " + system_error_text(names.error()));
  }
  for (const auto& name : *names) {
    const fs::path path = dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail("cannot inspect snapshot reference: " + system_error_text(errno));
    if (S_ISLNK(st.st_mode)) {
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (resolved == nullptr) continue;
      const bool same = fs::path(resolved) == target;
      std::free(resolved);
      if (same) return true;
    } else if (S_ISDIR(st.st_mode)) {
      auto inner = links_to(path, target, depth + 1);
      // An error or a match found deeper ends the scan; a false answer lets it continue with the
      // next entry.
      if (!inner || *inner) return inner;
    }
  }
  return false;
}

std::expected<bool, std::string> residual(const fs::path& dir, unsigned depth) {
  if (depth > kMaxRemovalDepth) {
    return fail("cannot inspect residual active snapshot: " + display_path(dir) + " exceeds the depth of " +
                std::to_string(kMaxRemovalDepth));
  }
  auto names = list_directory_names(dir);
  if (!names) return fail("cannot inspect residual active snapshot: " + system_error_text(names.error()));
  for (const auto& name : *names) {
    const fs::path path = dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail("cannot inspect residual active snapshot: " + system_error_text(errno));
    // The first entry that is not a directory answers false. For example, dir/a/ empty plus
    // dir/b/file gives false at file, while an empty dir gives true.
    if (!S_ISDIR(st.st_mode)) return false;
    auto inner = residual(path, depth + 1);
    // Stops at an error or at the first subtree that holds a file.
    if (!inner || !*inner) return inner;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> remove_empty_up_to(DirectoryChain& chain, std::size_t keep) {
  while (chain.depth() > keep && chain.depth() > 1) {
    // The error message names the directory being removed, so its path is read before pop moves
    // the chain up to its parent, whose descriptor unlinkat then uses.
    const fs::path removed = chain.path();
    const std::string name = chain.pop();
    if (::unlinkat(chain.fd(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
    // A directory that still holds entries ends the climb quietly, without an error.
    if (errno == ENOTEMPTY || errno == EEXIST) return {};
    return fail(errno_text("cannot remove empty cleanup directory ", removed, errno));
  }
  return {};
}

std::expected<bool, std::string> snapshot_tree_links_to(const fs::path& dir, const fs::path& target) {
  return links_to(dir, target, 0);
}

std::expected<bool, std::string> is_residual_empty_tree(const fs::path& dir) { return residual(dir, 0); }

}  // namespace mrvn::model_import
