// A repository with one snapshot on disk, and sha256sum as the reference.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "modules/weights/manifest.hpp"
#include "support/subprocess.hpp"

namespace mrvn::weights::test {

/// The digest `sha256sum` prints for `path`.
inline std::string sha256sum(const std::filesystem::path& path) {
  const std::string cmd = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {};
  char buf[65] = {};
  const std::size_t n = std::fread(buf, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(buf, n);
}

inline std::string text_sha256(const std::string& text, const std::filesystem::path& scratch) {
  testing::write_text(scratch.string(), text);
  return sha256sum(scratch);
}

struct RepoOnDisk {
  std::filesystem::path repo;
  std::filesystem::path snapshot;

  explicit RepoOnDisk(const std::filesystem::path& root, const std::string& revision = std::string(40, 'a'))
      : repo(root / "hub" / "models--o--m"), snapshot(repo / "snapshots" / revision) {
    std::filesystem::create_directories(snapshot);
    std::filesystem::create_directories(repo / "blobs");
  }
  void file(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories((snapshot / rel).parent_path());
    testing::write_text((snapshot / rel).string(), content);
  }
  /// A blob and a relative link to it, as the hub cache lays them out.
  void blob_link(const std::string& rel, const std::string& blob, const std::string& content) const {
    testing::write_text((repo / "blobs" / blob).string(), content);
    std::filesystem::create_directories((snapshot / rel).parent_path());
    std::filesystem::create_symlink(repo / "blobs" / blob, snapshot / rel);
  }
};

}  // namespace mrvn::weights::test
