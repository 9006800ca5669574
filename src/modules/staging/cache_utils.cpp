/*
 * Scans a hub for repository directories named "models--…", recording each one's size and
 * modification time, and orders them oldest first. These records feed the eviction helpers:
 * eviction_candidates builds controller records, next_stale_candidate walks the sorted list, and
 * model_in_use checks the workload census texts. The other helpers pick the newest snapshot
 * directory, check private-owner metadata, list home-directory cache paths, filter critical status
 * entries, find an allowed candidate, and try a non-blocking primary target lock.
 */
#include "modules/staging/cache_utils.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "lib/files.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/private_metadata.hpp"

namespace mrvn::staging {

namespace {

// Upper bound on the records that eviction_candidates returns; directories past it are not
// reported.
constexpr std::size_t kMaxEvictionCandidates = 512;
// Binary gigabyte (2^30 bytes), so 3221225472 bytes becomes sizeGb 3.0.
constexpr double kBytesPerGb = 1073741824.0;

}  // namespace

// stat follows links, so an entry whose link is dangling fails stat and is skipped. The stored
// name is forced to valid UTF-8, but the path keeps the raw bytes so it can still be opened.
// Measuring follows links through the whole tree.
std::vector<ScannedModelDir> scan_hub_model_dirs(const std::filesystem::path& hub) {
  std::vector<ScannedModelDir> out;
  DIR* dir = ::opendir(hub.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with("models--")) continue;
    const std::filesystem::path path = hub / std::string(name);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    out.push_back(ScannedModelDir{text::to_valid_utf8(name), path, cache::measure_tree_bytes_following_links(path),
                                  static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  ::closedir(dir);
  return out;
}

void sort_scanned_by_age(std::vector<ScannedModelDir>& dirs) {
  // Times are whole seconds, so ties are common; stable_sort keeps listing order among equal
  // times.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const ScannedModelDir& a, const ScannedModelDir& b) { return a.modified_secs < b.modified_secs; });
}

// A plain substring test: any census text containing the directory name, or the parsed repository
// id, marks the model as in use. An empty census gives false.
bool model_in_use(std::string_view dir_name, const std::vector<std::string>& census) {
  const std::optional<std::string> repo_id = cache::parse_repo_dir_name(dir_name);
  return std::any_of(census.begin(), census.end(), [&](const std::string& text) {
    return text.find(dir_name) != std::string::npos || (repo_id && text.find(*repo_id) != std::string::npos);
  });
}

std::vector<cache::EvictionCandidate> eviction_candidates(const std::vector<ScannedModelDir>& dirs) {
  std::vector<cache::EvictionCandidate> out;
  for (const auto& dir : dirs) {
    // Only records actually pushed count toward the cap, so names that fail to parse are skipped
    // without using a slot.
    if (out.size() >= kMaxEvictionCandidates) break;
    auto repo_id = cache::parse_repo_dir_name(dir.name);
    if (!repo_id) continue;
    out.push_back(cache::EvictionCandidate{.hfRepo = std::move(*repo_id),
                                           .revision = cache::read_main_ref_revision(dir.path),
                                           .sizeGb = static_cast<double>(dir.size_bytes) / kBytesPerGb,
                                           .lastUsedAt = dir.modified_secs,
                                           .owned = cache::has_ownership_marker(dir.path)});
  }
  return out;
}

// Returns an index so the caller can continue from the next position after acting on this one.
// Staleness is strict: with cutoff 1000, a directory modified at 1000 is kept. The census check
// runs last, after the cheaper tests.
std::size_t next_stale_candidate(const std::vector<ScannedModelDir>& dirs, std::size_t from, bool allow_unmanaged,
                                 const std::vector<std::string>& census, std::int64_t cutoff) {
  for (std::size_t i = from; i < dirs.size(); ++i) {
    const ScannedModelDir& dir = dirs[i];
    if (dir.modified_secs >= cutoff) continue;
    if (!allow_unmanaged && !cache::has_ownership_marker(dir.path)) continue;
    if (model_in_use(dir.name, census)) continue;
    return i;
  }
  return dirs.size();
}

std::int64_t modified_at_ms(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Unreadable and out-of-range times both read as 0. Example: 1700 s plus 250000000 ns gives
  // 1700250 ms.
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::optional<std::filesystem::path> latest_snapshot_dir(const std::filesystem::path& snapshots_dir) {
  std::optional<std::filesystem::path> best;
  std::int64_t best_ms = 0;
  DIR* dir = ::opendir(snapshots_dir.c_str());
  if (dir == nullptr) return best;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::filesystem::path path = snapshots_dir / std::string(name);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::int64_t ms = modified_at_ms(path);
    // `!best` takes the first directory even when its time reads 0. `>=` lets a later-listed
    // directory win a tie.
    if (!best || ms >= best_ms) {
      best = path;
      best_ms = ms;
    }
  }
  ::closedir(dir);
  return best;
}

bool private_identity_invalid(const std::filesystem::path& repo_dir, std::string_view repo_id) {
  // Only repositories of the owner "mrvn/" are checked. A missing main ref, absent metadata, or
  // metadata that fails validation all mark the identity invalid.
  if (!repo_id.starts_with("mrvn/")) return false;
  const auto revision = cache::read_main_ref_revision(repo_dir);
  if (!revision) return true;
  const auto metadata = cache::load_private_model_metadata(repo_dir, repo_id, *revision);
  return !metadata || !cache::validate_private_model_metadata(*metadata, repo_id, *revision);
}

bool hub_holds_models(const std::filesystem::path& dir) {
  // O_DIRECTORY makes opening a non-directory fail, which yields false. UniqueFd closes the
  // descriptor on return.
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  return fd && hub_holds_models_at(fd.get());
}

bool hub_holds_models_at(int dir_fd) {
  auto names = files::list_directory_names(dir_fd);
  // A listing failure counts the same as a hub without models.
  return names && std::ranges::any_of(*names, [](const std::string& name) { return name.starts_with("models--"); });
}

bool text_list_contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<std::filesystem::path> home_cache_candidates(const std::filesystem::path& dir, std::size_t count) {
  std::vector<std::filesystem::path> out;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return out;
  // "." and ".." do not count toward `count`. Entries are not checked to be directories, so the
  // returned paths may not exist.
  while (out.size() < count) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    out.push_back(dir / std::string(name) / ".cache" / "huggingface");
  }
  ::closedir(listing);
  return out;
}

std::vector<json::Value> critical_status_entries(const std::vector<json::Value>& status) {
  std::vector<json::Value> out;
  for (const auto& entry : status) {
    // Skips non-object entries, and entries whose `critical` member is missing or not a boolean.
    if (!entry.is_object()) continue;
    const auto critical = entry.find("critical");
    if (critical != entry.end() && critical->is_boolean() && critical->get<bool>()) out.push_back(entry);
  }
  return out;
}

std::vector<ScannedModelDir>::iterator find_allowed_candidate(std::vector<ScannedModelDir>& candidates,
                                                              const cache::EvictionAllowedModel& entry) {
  return std::find_if(candidates.begin(), candidates.end(), [&](const ScannedModelDir& dir) {
    // A name that does not parse gives no id, which never equals the entry's repository.
    if (cache::parse_repo_dir_name(dir.name) != entry.hfRepo) return false;
    // An entry without a revision accepts any revision. An entry with one needs a readable refs
    // revision that matches it.
    if (!entry.revision) return true;
    const auto revision = cache::read_main_ref_revision(dir.path);
    return revision && *revision == *entry.revision;
  });
}

std::optional<model_target::ModelTargetHold> try_hold_primary_target(
    const model_target::ModelTargetLockRegistryPtr& locks, const std::string& repo_id) {
  // Returns none when the registry is null or has no lock for the target. Otherwise
  // try_lock_model_target decides, without waiting.
  if (!locks) return std::nullopt;
  model_target::ModelTarget target;
  target.repo_id = repo_id;
  target.store = model_target::ModelTargetStore::Primary;
  auto mutex = locks->get_model_target_lock(target);
  if (!mutex) return std::nullopt;
  return model_target::try_lock_model_target(*mutex);
}

std::string describe_census_failure(std::string_view error) {
  return "workload census unavailable, nothing deleted: " + std::string(error);
}

}  // namespace mrvn::staging
