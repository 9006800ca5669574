// A tree that a move brought into the cache (a hub repository directory,
// or a raw folder become a private model's snapshot), taken over by the
// worker before anything vouches for it: left with its former owner, it
// could still be changed under what the cache serves. Everything here
// blocks: it runs on the blocking pool, under the model target lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/model_import/engine/import_result.hpp"

namespace mrvn::model_import {

struct MovedEntry {
  enum class Kind : std::uint8_t { Directory, File, Link };
  /// Below the root, "/"-separated; empty for the root itself.
  std::string relative_path;
  Kind kind = Kind::File;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  /// A file's size and modification time (ns), as taken over.
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  /// The owner, group and mode before the worker took the entry over.
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  /// Taking it over changed its owner or mode.
  bool changed = false;
  /// A link's target text.
  std::string link_text;
};

struct MovedTree {
  std::filesystem::path root;
  /// Each directory before what it holds.
  std::vector<MovedEntry> entries;
};

/// Takes the tree at `root` over: every directory, file and link gets the
/// worker's user as owner (its group kept), directories and files lose
/// write access for group and others (files their set-id bits). Top-down:
/// each directory is taken before it is listed, so nothing can be added to
/// it afterwards. Only directories, regular files and links are accepted,
/// at most 16 levels below the root (a link at the root is refused). A
/// failure gives back what was taken.
[[nodiscard]] ImportResult<MovedTree> take_over_moved_tree(const std::filesystem::path& root);

/// Gives every entry that was changed its owner, group and mode back,
/// deepest first. Failures are logged: the content is untouched either way.
void give_back_moved_tree(const MovedTree& tree);

/// Every link of the tree has a relative target that resolves inside the
/// root (a dangling one by its text): else "moved model folder holds
/// absolute symlink {}" or "moved model folder symlink {} escapes it".
[[nodiscard]] ImportResult<void> check_moved_links(const MovedTree& tree);

}  // namespace mrvn::model_import
