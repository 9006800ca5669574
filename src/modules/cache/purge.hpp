// Purge of one repository's half-written remains in one cache root: its
// staging leftovers and a repository directory that never became a complete
// snapshot. A complete snapshot is never removed. Blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mrvn::cache {

struct PurgeOutcome {
  double freed_gb = 0;
  bool staging_removed = false;
  bool repo_removed = false;
};

/// Held for the whole purge so the hub watcher ignores its removals; the
/// factory gets the repository directory's path.
using SelfWriteGuardFactory = std::function<std::shared_ptr<void>(const std::filesystem::path& repo_dir)>;

[[nodiscard]] std::expected<PurgeOutcome, std::string> purge_repo_leftovers(const std::filesystem::path& cache_root,
                                                                            std::string_view repo_id,
                                                                            const SelfWriteGuardFactory& guard = {});

/// Removes `path` when it is a directory (links are not followed), adding
/// its measured bytes to `freed`. Its ownership marker first moves into it
/// as its pending ownership mark and its verification marker goes; then it
/// is renamed beside itself to its removed name (`removed_dir_path`), and
/// the tree goes. A kill at any point leaves either the whole directory,
/// still the worker's own, or none under its name and no marker beside
/// that name (a directory someone makes there later is not the worker's).
/// False for a missing or non-directory entry. Error: the file-system
/// error's text.
[[nodiscard]] std::expected<bool, std::string> remove_cached_repo_dir(const std::filesystem::path& path,
                                                                      std::uint64_t& freed);

/// The name `path` takes while `remove_cached_repo_dir` removes it.
std::filesystem::path removed_dir_path(const std::filesystem::path& path);
/// Removes what a killed removal of `path` left; errors ignored.
void remove_removed_dir_leftover(const std::filesystem::path& path);
/// Removes every leftover of killed removals in `hub` and in its
/// ".staging-tmp"; errors ignored.
void remove_removed_dir_leftovers(const std::filesystem::path& hub);

/// Test hook called by remove_cached_repo_dir after "markers_moved" and
/// "renamed". nullptr removes it.
using RemoveStageTestHook = void (*)(std::string_view stage);
void set_remove_stage_hook_for_test(RemoveStageTestHook hook);

/// bytes / 2^30 to two decimals, halves away from zero.
double bytes_to_rounded_gb(std::uint64_t bytes);

}  // namespace mrvn::cache
