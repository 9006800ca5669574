// The weights manifest as the cache stores and reads it: the files of one
// snapshot with their SHA-256 digests and sizes, sealed by a root hash; its
// JSON form and validity rules, the canonical relative path rule of the
// files of a snapshot, and the text of a cancelled transfer. Declared in
// namespace weights: the hashing, snapshot walks and verification markers
// (modules/weights) build on them, as the cache's publication, copies and
// private model metadata use them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.hpp"
#include "json/value.hpp"

namespace mrvn::cache {

inline constexpr std::size_t kManifestMaxFiles = 100000;
inline constexpr std::uint64_t kManifestMaxTotalSize = 9007199254740991ULL;  // 2^53 - 1

/// What a transfer, copy or hash the operator cancelled reports.
inline constexpr std::string_view kTransferCancelledText = "Model transfer cancelled by the operator";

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

/// Non-empty, not absolute, no backslash or NUL, only components that are
/// non-empty and neither "." nor "..". Error: "invalid {description}:
/// expected a canonical relative path".
[[nodiscard]] std::expected<void, std::string> validate_canonical_relative_path(std::string_view path,
                                                                                std::string_view description);
/// SHA-256 (lower-case hex) of "path\nsha256\nsize\n" per file, files in
/// byte order of their paths.
std::string compute_manifest_root_sha256(const std::vector<ManifestFile>& files);
bool check_manifest_consistency(const WeightsManifest& manifest);
bool is_valid_weights_manifest(const WeightsManifest& manifest);
/// Whether `text` is 64 lower-case hexadecimal digits.
bool is_lower_sha256_hex(std::string_view text);

json::Value serialize_weights_manifest_value(const WeightsManifest& manifest);
json::Result<ManifestFile> decode_json(const json::Node& node, json::Tag<ManifestFile>);
json::Result<WeightsManifest> decode_json(const json::Node& node, json::Tag<WeightsManifest>);
[[nodiscard]] json::Result<WeightsManifest> read_weights_manifest_text(std::string_view text);
[[nodiscard]] json::Result<WeightsManifest> read_weights_manifest_value(const json::Value& value);

}  // namespace mrvn::cache
