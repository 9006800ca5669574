// The node's effective cache disks, derived from the manifest, the
// environment and the saved local models folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "modules/manifest/manifest.hpp"

namespace mrvn::cache {

inline constexpr std::string_view kDefaultContainerPath = "/root/.cache/huggingface";
inline constexpr std::string_view kDefaultCacheHostPath = "/var/lib/gpu-morvane/hf-cache";
inline constexpr std::string_view kDefaultDiskLabel = "models-local";

struct ResolvedCacheDisk {
  std::string host_path;       // as written, not normalised
  std::string container_path;
  std::optional<std::string> label;
  std::optional<double> budget_gb;
  bool read_only = false;
  bool is_default_download = false;

  friend bool operator==(const ResolvedCacheDisk&, const ResolvedCacheDisk&) = default;
};

struct ResolvedCacheDisks {
  ResolvedCacheDisk primary_disk;
  manifest::EvictionPolicy eviction;
  std::vector<ResolvedCacheDisk> disks;
  std::vector<std::string> read_only_roots;
  std::optional<manifest::SharedOrigin> shared_origin;
  bool shared_origin_inventory = true;
};

/// Resolves the effective cache disks. Never fails; with
/// `create_default_dir` a synthesized default disk's directory is created
/// (failures ignored).
ResolvedCacheDisks resolve_cache_disks(const std::optional<manifest::Manifest>& manifest,
                                       const std::optional<std::string>& local_models_path,
                                       bool create_default_dir);

/// The same for a manifest read elsewhere and not copied (null: none).
ResolvedCacheDisks resolve_cache_disks(const manifest::Manifest* manifest,
                                       const std::optional<std::string>& local_models_path,
                                       bool create_default_dir);

/// Whether two paths name the same place: canonical paths when both
/// resolve, else the texts compared component by component.
bool is_same_location(const std::string& a, const std::string& b);

}  // namespace mrvn::cache
