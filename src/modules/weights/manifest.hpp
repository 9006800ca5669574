// Weights manifests: the files of one snapshot with their SHA-256 digests
// and sizes, sealed by a root hash; the streaming file hash, the bounded
// snapshot walk and the building of a manifest from a snapshot. All of it
// is blocking: asynchronous callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.hpp"
#include "json/value.hpp"
#include "modules/weights/weights_error.hpp"

namespace mrvn::weights {

inline constexpr std::size_t kManifestMaxFiles = 100000;
inline constexpr std::uint64_t kManifestMaxTotalSize = 9007199254740991ULL;  // 2^53 - 1
inline constexpr int kSnapshotMaxDepth = 64;
inline constexpr std::size_t kHashReadBuffer = 1048576;

struct ManifestFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct WeightsManifest {
  std::uint32_t version = 1;
  std::vector<ManifestFile> files;
  std::uint64_t total_size = 0;
  std::string root_sha256;
  friend bool operator==(const WeightsManifest&, const WeightsManifest&) = default;
};

struct SnapshotFileEntry {
  std::string relative_path;
  std::filesystem::path resolved_path;
  std::uint64_t size = 0;
};

/// Non-empty, not absolute, no backslash or NUL, only components that are
/// non-empty and neither "." nor "..". Error: "invalid {description}:
/// expected a canonical relative path".
[[nodiscard]] std::expected<void, std::string> validate_canonical_relative_path(std::string_view path,
                                                                                std::string_view description);
[[nodiscard]] WeightsResult<void> validate_manifest_file_paths(const WeightsManifest& manifest);
/// SHA-256 (lower-case hex) of "path\nsha256\nsize\n" per file, files in
/// byte order of their paths.
std::string compute_manifest_root_sha256(const std::vector<ManifestFile>& files);
bool check_manifest_consistency(const WeightsManifest& manifest);
bool is_valid_weights_manifest(const WeightsManifest& manifest);
/// Whether `text` is 64 lower-case hexadecimal digits.
bool is_lower_sha256_hex(std::string_view text);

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
[[nodiscard]] WeightsResult<WeightsManifest> build_weights_manifest(const std::filesystem::path& repo_dir,
                                                                    const std::filesystem::path& snapshot_dir,
                                                                    std::string_view node_id);

json::Value serialize_weights_manifest_value(const WeightsManifest& manifest);
json::Result<ManifestFile> decode_json(const json::Node& node, json::Tag<ManifestFile>);
json::Result<WeightsManifest> decode_json(const json::Node& node, json::Tag<WeightsManifest>);
[[nodiscard]] json::Result<WeightsManifest> read_weights_manifest_text(std::string_view text);
[[nodiscard]] json::Result<WeightsManifest> read_weights_manifest_value(const json::Value& value);

/// Whether `a` is `b` or lies below it, compared component by component.
bool path_is_within(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace mrvn::weights
