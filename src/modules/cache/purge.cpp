#include "modules/cache/purge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <vector>

#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/text.hpp"
#include "lib/tree_removal.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

double bytes_to_rounded_gb(std::uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / 1073741824.0 * 100.0) / 100.0;
}

namespace {

fs::path without_trailing_separator(const fs::path& path) {
  return !path.has_filename() && path.has_relative_path() ? path.parent_path() : path;
}

std::string errno_text(int err) { return IoError::from_errno(err).to_string(); }

std::atomic<RemoveStageTestHook> g_remove_stage_hook{nullptr};

void remove_stage_reached(std::string_view stage) {
  if (auto hook = g_remove_stage_hook.load(std::memory_order_acquire)) hook(stage);
}

}  // namespace

void set_remove_stage_hook_for_test(RemoveStageTestHook hook) { g_remove_stage_hook.store(hook); }

fs::path removed_dir_path(const fs::path& path) {
  const fs::path p = without_trailing_separator(path);
  return p.parent_path() / (std::string(kRemovedDirPrefix) + p.filename().native());
}

void remove_removed_dir_leftover(const fs::path& path) { (void)files::remove_tree_in_dir(removed_dir_path(path)); }

void remove_removed_dir_leftovers(const fs::path& hub) {
  for (const fs::path& dir : {hub, hub / kHubStagingDirName}) {
    // A removal place may hold a user's tree (a move's source set aside):
    // removed beneath descriptors, never through a link someone swapped in.
    const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) continue;
    auto names = files::list_directory_names(fd.get());
    if (!names) continue;
    for (const std::string& name : *names) {
      if (!name.starts_with(kRemovedDirPrefix)) continue;
      (void)files::remove_tree_at(fd.get(), name, dir / name);
    }
  }
}

std::expected<bool, std::string> remove_cached_repo_dir(const fs::path& path, std::uint64_t& freed) {
  const fs::path dir = without_trailing_separator(path);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::uint64_t bytes = measure_tree_bytes(dir);
  std::uint64_t sum = 0;
  freed = __builtin_add_overflow(freed, bytes, &sum) ? UINT64_MAX : sum;
  const fs::path removed = removed_dir_path(dir);
  std::error_code ec;
  // A removal killed before had no chance to finish: its name is taken.
  fs::remove_all(removed, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()).to_string());
  const fs::path parent_dir = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  const UniqueFd parent(::open(parent_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(errno_text(errno));
  const std::string name = dir.filename().native();
  const UniqueFd inside(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inside) return std::unexpected(errno_text(errno));
  // The markers never outlive the directory beside it: the ownership marker
  // moves into it as its pending ownership mark (it stays the worker's
  // until it leaves its name), and the verification marker goes.
  const std::string marker = make_ownership_marker_path(dir).filename().native();
  const std::string pending = std::string(kPendingOwnerName);
  const bool moved = ::renameat(parent.get(), marker.c_str(), inside.get(), pending.c_str()) == 0;
  if (!moved && errno != ENOENT) return std::unexpected(errno_text(errno));
  ::unlinkat(parent.get(), append_path_suffix(dir, kVerificationMarkerSuffix).filename().c_str(), 0);
  for (const int flushed_dir : {inside.get(), parent.get()}) {
    if (auto flushed = files::fsync_fd(flushed_dir); !flushed) return std::unexpected(flushed.error().to_string());
  }
  remove_stage_reached("markers_moved");
  if (::renameat(parent.get(), name.c_str(), parent.get(), removed.filename().c_str()) != 0) {
    const std::string cause = errno_text(errno);
    // Still under its name: its marker goes back beside it.
    if (moved) ::renameat(inside.get(), pending.c_str(), parent.get(), marker.c_str());
    return std::unexpected(cause);
  }
  if (auto flushed = files::fsync_fd(parent.get()); !flushed) return std::unexpected(flushed.error().to_string());
  remove_stage_reached("renamed");
  fs::remove_all(removed, ec);
  // The clean-up of leftovers may have removed it meanwhile.
  std::error_code gone;
  if (ec && fs::exists(fs::symlink_status(removed, gone))) {
    return std::unexpected(IoError::from_errno(ec.value()).to_string());
  }
  return true;
}

std::expected<PurgeOutcome, std::string> purge_repo_leftovers(const fs::path& cache_root, std::string_view repo_id,
                                                              const SelfWriteGuardFactory& guard) {
  if (text::trim_unicode(repo_id).empty()) return std::unexpected("purge_repo_required: a repo id is required");
  if (!is_usable_repo_id(repo_id)) return std::unexpected("purge_repo_required: the repo id contains a NUL character");
  const std::string name = format_repo_dir_name(repo_id);
  const fs::path hub = join_hub_dir(cache_root);
  const fs::path repo_dir = hub / name;
  const std::shared_ptr<void> held = guard ? guard(repo_dir) : nullptr;
  const auto fail = [](const std::string& cause) { return std::unexpected("purge_delete_failed: " + cause); };

  PurgeOutcome outcome;
  std::uint64_t freed = 0;
  auto removed = remove_cached_repo_dir(hub / kHubStagingDirName / name, freed);
  if (!removed) return fail(removed.error());
  outcome.staging_removed = *removed;

  // Only the exact names this cache gives its staging directories: hub
  // names may themselves contain ".staging-tmp". One that holds a complete
  // snapshot (a repository, or a replaced one waiting for its removal) is
  // left to the operation that made it.
  for (const auto& entry : list_entry_names_lossy(hub)) {
    if (!is_staging_dir_name_of(entry, name) || has_resolved_snapshot(hub / entry)) continue;
    auto gone = remove_cached_repo_dir(hub / entry, freed);
    if (!gone) return fail(gone.error());
    if (*gone) outcome.staging_removed = true;
  }

  if (!has_resolved_snapshot(repo_dir)) {
    auto gone = remove_cached_repo_dir(repo_dir, freed);
    if (!gone) return fail(gone.error());
    outcome.repo_removed = *gone;
  }
  outcome.freed_gb = bytes_to_rounded_gb(freed);
  return outcome;
}

}  // namespace mrvn::cache
