// Builds hub-layout repositories on disk for the cache tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/cache/layout.hpp"
#include "support/subprocess.hpp"

namespace mrvn::cache::test {

// Gives a 40-character revision made of one repeated character, so tests get distinct revisions
// from distinct characters.
inline std::string revision_of(char c) { return std::string(40, c); }

/// {root}/hub/models--…/refs/main naming `revision`, and the snapshot
/// holding `files` (relative path, size).
inline std::filesystem::path make_repo(const std::filesystem::path& root, std::string_view repo_id,
                                       const std::string& revision,
                                       const std::vector<std::pair<std::string, std::size_t>>& files = {}) {
  namespace fs = std::filesystem;
  // Maps the repository id to its directory under the hub layout in root.
  const fs::path repo = join_hub_repo_dir(root, repo_id);
  fs::create_directories(repo / "refs");
  // Rewrites refs/main on each call. Calling make_repo again on the same repository moves main to
  // the new revision and leaves files already in the snapshot in place.
  testing::write_text((repo / "refs" / "main").string(), revision);
  const fs::path snapshot = repo / "snapshots" / revision;
  fs::create_directories(snapshot);
  for (const auto& [path, size] : files) {
    // Creates parent directories so nested paths such as "sub/weights.gguf" work.
    fs::create_directories((snapshot / path).parent_path());
    // Writes size 'x' bytes so each file's size is exact; a size of 0 leaves an empty file.
    testing::write_text((snapshot / path).string(), std::string(size, 'x'));
  }
  return repo;
}

/// Another snapshot of an existing repository, not named by refs/main.
inline void add_snapshot(const std::filesystem::path& repo, const std::string& revision,
                         const std::vector<std::pair<std::string, std::size_t>>& files) {
  namespace fs = std::filesystem;
  // Unlike make_repo, this leaves refs untouched, so the new snapshot is one that main does not
  // name.
  const fs::path snapshot = repo / "snapshots" / revision;
  fs::create_directories(snapshot);
  for (const auto& [path, size] : files) {
    fs::create_directories((snapshot / path).parent_path());
    testing::write_text((snapshot / path).string(), std::string(size, 'x'));
  }
}

}  // namespace mrvn::cache::test
