// Weights manifests (the document itself: modules/cache/weights_format.hpp):
// the streaming file hash, the bounded snapshot walk and the building of a
// manifest from a snapshot. All of it is blocking: asynchronous callers run
// it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cache/weights_format.hpp"
#include "modules/weights/weights_error.hpp"

namespace mrvn::weights {

inline constexpr int kSnapshotMaxDepth = 64;
inline constexpr std::size_t kHashReadBuffer = 1048576;

struct SnapshotFileEntry {
  std::string relative_path;
  std::filesystem::path resolved_path;
  std::uint64_t size = 0;
};

[[nodiscard]] WeightsResult<void> validate_manifest_file_paths(const cache::WeightsManifest& manifest);

/// Called with no count before the open and before every read, and with
/// the count after every read that returned data; an error ends the hash.
using HashProgress = std::function<WeightsResult<void>(std::optional<std::uint64_t>)>;
/// Streams a file through SHA-256 in kHashReadBuffer reads.
[[nodiscard]] WeightsResult<std::string> hash_file_sha256(const std::filesystem::path& path,
                                                          const HashProgress& progress);

[[nodiscard]] WeightsResult<std::vector<SnapshotFileEntry>> walk_model_snapshot(
    const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_dir);

/// Builds the manifest of a snapshot (reusing a still-matching
/// verification marker) and records a fresh marker after a full build.
[[nodiscard]] WeightsResult<cache::WeightsManifest> build_weights_manifest(const std::filesystem::path& repo_dir,
                                                                    const std::filesystem::path& snapshot_dir,
                                                                    std::string_view node_id);

}  // namespace mrvn::weights
