// What the make-room step, stale eviction and the cache inspection share over
// the primary hub and the workload census: the repository scan, its age
// order, the in-use test and the eviction candidates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "modules/cache/eviction.hpp"
#include "modules/cache/eviction_allowed.hpp"
#include "modules/model_target/target_lock.hpp"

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

/// The first directory from `from` on that is stale at `cutoff`: owned (or
/// `allow_unmanaged`), not in use, and last used strictly before `cutoff`;
/// `dirs.size()` when none is left.
std::size_t next_stale_candidate(const std::vector<ScannedModelDir>& dirs, std::size_t from, bool allow_unmanaged,
                                 const std::vector<std::string>& census, std::int64_t cutoff);

/// Modification time (links followed) in milliseconds since the epoch; 0
/// when unreadable, before the epoch or invalid.
std::int64_t modified_at_ms(const std::filesystem::path& path);

/// Of the directories in `snapshots_dir` (links followed), the most
/// recently modified; on equal times the one listed later.
std::optional<std::filesystem::path> latest_snapshot_dir(const std::filesystem::path& snapshots_dir);

/// Whether a repository of the private owner "mrvn/" lacks a revision or
/// valid private metadata; false for every other owner.
bool private_identity_invalid(const std::filesystem::path& repo_dir, std::string_view repo_id);

/// Whether `dir` can be listed and holds an entry beginning with "models--".
bool hub_holds_models(const std::filesystem::path& dir);
/// The same for the directory open as `dir_fd`.
bool hub_holds_models_at(int dir_fd);

bool text_list_contains(const std::vector<std::string>& list, std::string_view text);

/// "{entry}/.cache/huggingface" for the first `count` readable entries of
/// `dir`, in listing order.
std::vector<std::filesystem::path> home_cache_candidates(const std::filesystem::path& dir, std::size_t count);

/// The status objects whose `critical` member is true.
std::vector<json::Value> critical_status_entries(const std::vector<json::Value>& status);

/// The first candidate that the controller's allowed entry names: its
/// repository id, and its refs revision when the entry names one.
std::vector<ScannedModelDir>::iterator find_allowed_candidate(std::vector<ScannedModelDir>& candidates,
                                                              const cache::EvictionAllowedModel& entry);

/// The primary-cache target of `repo_id` when no other writer holds or
/// awaits it; never waits. None without a registry.
std::optional<model_target::ModelTargetHold> try_hold_primary_target(
    const model_target::ModelTargetLockRegistryPtr& locks, const std::string& repo_id);

/// "workload census unavailable, nothing deleted: {error}".
std::string describe_census_failure(std::string_view error);

}  // namespace mrvn::staging
