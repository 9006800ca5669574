// What the make-room step, stale eviction and the cache inspection share over
// the primary hub and the workload census: the repository scan, its age
// order, the in-use test and the eviction candidates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cache/eviction.hpp"

namespace mrvn::staging {

/// One repository directory of a hub.
struct ScannedModelDir {
  std::string name;
  std::filesystem::path path;
  /// Tree size, symbolic links followed.
  std::uint64_t size_bytes = 0;
  /// Modification time in whole seconds since the epoch (the last use).
  std::int64_t modified_secs = 0;
};

/// The hub's entries whose names begin with "models--" and whose metadata
/// can be read through links, in listing order; empty when the hub cannot be
/// listed.
std::vector<ScannedModelDir> scan_hub_model_dirs(const std::filesystem::path& hub);

/// Oldest first; equal times keep their order.
void sort_scanned_by_age(std::vector<ScannedModelDir>& dirs);

/// Whether a census text contains the directory name or the repository id
/// parsed from it (a name that does not parse is tested by itself).
bool model_in_use(std::string_view dir_name, const std::vector<std::string>& census);

/// The candidate records of the directories whose names parse as
/// repository ids, in list order, at most 512.
std::vector<cache::EvictionCandidate> eviction_candidates(const std::vector<ScannedModelDir>& dirs);

/// "workload census unavailable, nothing deleted: {error}".
std::string describe_census_failure(std::string_view error);

}  // namespace mrvn::staging
