/*
 * Resolves a model reference to the path an engine should open for its GGUF weights. It picks a
 * snapshot revision, lists that snapshot's GGUF weight files collapsed into groups by derived
 * group name, and chooses the pinned group or the only group present. The cache checks use the
 * host root, but the returned path is rebuilt under the engine root for Docker.
 */
#include "modules/staging/launch/local_gguf.hpp"

#include <algorithm>
#include <filesystem>

#include "lib/text.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"
#include "modules/staging/launch/launch_recipe.hpp"

namespace mrvn::staging::launch {

namespace {

// Text after the last '/', or the whole input when it has none; used to compare a pin against a
// bare file name.
std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Only the group names appear, comma separated, in the error texts; the file half of each pair is
// not shown.
std::string join(const std::vector<std::pair<std::string, std::string>>& groups) {
  std::string out;
  for (const auto& [group, file] : groups) {
    if (!out.empty()) out += ", ";
    out += group;
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> resolve_local_gguf_file(const ModelRef& model, const StagedModelRoots& roots,
                                                              std::string_view runtime_name) {
  namespace fs = std::filesystem;
  const std::string repo_dir_name = cache::format_repo_dir_name(model.hfRepo);
  const fs::path repo_dir = cache::join_hub_dir(roots.host_root) / repo_dir_name;

  // A requested revision names a directory under snapshots/: only a
  // snapshot revision may, so that it cannot lead out of the repository.
  std::optional<std::string> revision;
  if (model.revision) {
    const std::string wanted(text::trim_unicode(*model.revision));
    std::error_code ec;
    if (cache::is_snapshot_revision(wanted) && fs::is_directory(repo_dir / "snapshots" / wanted, ec)) {
      revision = wanted;
    }
  }
  // Reached when no revision was requested and also when the requested one failed the checks; the
  // main ref must also pass the snapshot-revision test.
  if (!revision) {
    revision = cache::read_main_ref_revision(repo_dir);
    if (revision && !cache::is_snapshot_revision(*revision)) revision.reset();
  }
  if (!revision) return std::unexpected("model " + model.hfRepo + " is not staged (no revision ref)");
  const fs::path snapshot = repo_dir / "snapshots" / *revision;
  std::error_code ec;
  if (!fs::is_directory(snapshot, ec)) {
    return std::unexpected("model " + model.hfRepo + " snapshot " + *revision + " is missing from the cache");
  }

  auto files = cache::find_gguf_weight_files(repo_dir, *revision);
  // Sorting makes the file kept for each group the first of its group in name order, and keeps the
  // group order and the error texts stable from run to run.
  std::sort(files.begin(), files.end());
  std::vector<std::pair<std::string, std::string>> groups;  // (group, first file)
  for (const auto& file : files) {
    std::string group = cache::derive_gguf_group_name(file);
    const bool known = std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
    if (!known) groups.emplace_back(std::move(group), file);
  }

  std::string chosen;
  const std::string pin = model.ggufFile ? std::string(text::trim_unicode(*model.ggufFile)) : std::string();
  if (!pin.empty()) {
    const std::string pin_group = cache::derive_gguf_group_name(pin);
    for (const auto& [group, file] : groups) {
      const std::string name = last_component(file);
      // A pin matches by its derived group, by the exact relative file, by bare file name, or by
      // the group of that bare name. The first group in sorted order that matches wins.
      if (group == pin_group || file == pin || name == pin || cache::derive_gguf_group_name(name) == pin_group) {
        chosen = file;
        break;
      }
    }
    if (chosen.empty()) {
      return std::unexpected("model " + model.hfRepo + " does not stage the pinned GGUF file \"" + pin +
                             "\"; staged: " + (groups.empty() ? std::string("none") : join(groups)));
    }
  } else if (groups.size() == 1) {
    chosen = groups.front().second;
  } else if (groups.size() > 1) {
    return std::unexpected("model " + model.hfRepo + " stages " + std::to_string(groups.size()) +
                           " GGUF quantisations side by side (" + join(groups) +
                           "); pin the file to launch on the recipe (gguf_file) or keep a single quantisation");
  } else {
    return std::unexpected("model " + model.hfRepo +
                           " has no .gguf file in its staged snapshot — this engine loads a local GGUF file");
  }

  // Only the root depends on the runtime. Trailing slashes are trimmed, so a root of "/data/"
  // yields "/data/hub/..." with no double slash.
  std::string root = runtime_name == "docker" ? roots.engine_root : roots.host_root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + "/hub/" + repo_dir_name + "/snapshots/" + *revision + "/" + chosen;
}

}  // namespace mrvn::staging::launch
