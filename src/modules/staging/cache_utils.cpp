#include "modules/staging/cache_utils.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "lib/text.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"

namespace mrvn::staging {

namespace {

constexpr std::size_t kMaxEvictionCandidates = 512;
constexpr double kBytesPerGb = 1073741824.0;

}  // namespace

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
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const ScannedModelDir& a, const ScannedModelDir& b) { return a.modified_secs < b.modified_secs; });
}

bool model_in_use(std::string_view dir_name, const std::vector<std::string>& census) {
  const std::optional<std::string> repo_id = cache::parse_repo_dir_name(dir_name);
  return std::any_of(census.begin(), census.end(), [&](const std::string& text) {
    return text.find(dir_name) != std::string::npos || (repo_id && text.find(*repo_id) != std::string::npos);
  });
}

std::vector<cache::EvictionCandidate> eviction_candidates(const std::vector<ScannedModelDir>& dirs) {
  std::vector<cache::EvictionCandidate> out;
  for (const auto& dir : dirs) {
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

std::string describe_census_failure(std::string_view error) {
  return "workload census unavailable, nothing deleted: " + std::string(error);
}

}  // namespace mrvn::staging
