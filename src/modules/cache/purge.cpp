#include "modules/cache/purge.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "lib/io_error.hpp"
#include "lib/text.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

double bytes_to_rounded_gb(std::uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / 1073741824.0 * 100.0) / 100.0;
}

std::expected<bool, std::string> remove_cached_repo_dir(const fs::path& path, std::uint64_t& freed) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::uint64_t bytes = measure_tree_bytes(path);
  std::uint64_t sum = 0;
  freed = __builtin_add_overflow(freed, bytes, &sum) ? UINT64_MAX : sum;
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()).to_string());
  remove_ownership_marker(path);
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
