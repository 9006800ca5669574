#include "modules/docker/hub_binds.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "lib/log.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/weights_format.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/staging/engine/engine_metrics_recovery.hpp"
#include "modules/staging/inventory.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::docker {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::docker";

// `path` without ".", ".." and a trailing separator.
fs::path normalised(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// `path` with every link of its existing part resolved (Docker follows
// them, and makes a missing bind source as a directory); the text itself
// when that fails.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return path;
  return normalised(out);
}

// Whether `a` and `b` are one of them within the other.
bool related(const fs::path& a, const fs::path& b) { return cache::path_is_within(a, b) || cache::path_is_within(b, a); }

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// The identities of the canonical `path` and of each directory above it.
std::vector<Identity> identity_chain(const fs::path& path) {
  std::vector<Identity> chain;
  for (fs::path at = path;; at = at.parent_path()) {
    if (auto id = identity_of(at)) chain.push_back(*id);
    if (at == at.root_path() || !at.has_relative_path()) break;
  }
  return chain;
}

bool in_chain(const std::vector<Identity>& chain, const std::optional<Identity>& id) {
  return id && std::find(chain.begin(), chain.end(), *id) != chain.end();
}

// Whether the writable `source` reaches `hub`.
bool reaches(const fs::path& source, const fs::path& hub, const std::vector<bind_policy::MountEntry>& mounts) {
  const fs::path source_text = normalised(source);
  const fs::path hub_text = normalised(hub);
  const fs::path source_real = resolved(source_text);
  const fs::path hub_real = resolved(hub_text);
  for (const fs::path* a : {&source_text, &source_real}) {
    for (const fs::path* b : {&hub_text, &hub_real}) {
      if (related(*a, *b)) return true;
    }
  }
  // The same directories under other names (a bind mount elsewhere).
  if (in_chain(identity_chain(hub_real), identity_of(source_real))) return true;
  if (in_chain(identity_chain(source_real), identity_of(hub_real))) return true;
  return !mounts.empty() && bind_policy::mount_relation(mounts, source_real, hub_real).has_value();
}

const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const json::Value& object, const char* key) {
  const json::Value* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A "source:target[:options]" text; none for a named volume or a text
// without a target.
std::optional<ContainerBind> parse_bind_text(std::string_view text) {
  const auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  ContainerBind bind;
  bind.source = std::string(text.substr(0, first));
  std::string_view rest = text.substr(first + 1);
  const auto second = rest.find(':');
  bind.target = std::string(rest.substr(0, second));
  if (second != std::string_view::npos) {
    std::string_view options = rest.substr(second + 1);
    while (!options.empty()) {
      const auto comma = options.find(',');
      if (options.substr(0, comma) == "ro") bind.writable = false;
      if (comma == std::string_view::npos) break;
      options.remove_prefix(comma + 1);
    }
  }
  if (!bind.source.starts_with('/')) return std::nullopt;
  return bind;
}

void add_mount_objects(const json::Value* list, const char* target_key, std::vector<ContainerBind>& out) {
  if (!list || !list->is_array()) return;
  for (const json::Value& item : *list) {
    ContainerBind bind;
    bind.source = text_member(item, "Source");
    bind.target = text_member(item, target_key);
    if (!bind.source.starts_with('/')) continue;
    if (const json::Value* ro = member(item, "ReadOnly"); ro && ro->is_boolean() && ro->get<bool>()) {
      bind.writable = false;
    }
    if (const json::Value* rw = member(item, "RW"); rw && rw->is_boolean() && !rw->get<bool>()) bind.writable = false;
    out.push_back(std::move(bind));
  }
}

std::string container_name(const ContainerInspect& container) {
  std::string name = container.name;
  if (name.starts_with('/')) name.erase(0, 1);
  return name.empty() ? container.id : name;
}

}  // namespace

std::vector<ContainerBind> container_binds(const json::Value& inspection) {
  std::vector<ContainerBind> out;
  const json::Value* host = member(inspection, "HostConfig");
  if (const json::Value* binds = host ? member(*host, "Binds") : nullptr; binds && binds->is_array()) {
    for (const json::Value& text : *binds) {
      if (!text.is_string()) continue;
      if (auto bind = parse_bind_text(text.get<std::string>())) out.push_back(std::move(*bind));
    }
  }
  add_mount_objects(host ? member(*host, "Mounts") : nullptr, "Target", out);
  add_mount_objects(member(inspection, "Mounts"), "Destination", out);
  return out;
}

std::vector<fs::path> cache_disk_hubs(const cache::ResolvedCacheDisks& disks) {
  std::vector<fs::path> hubs;
  auto add = [&](const std::string& root) {
    if (root.empty()) return;
    fs::path hub = normalised(cache::join_hub_dir(root));
    if (std::find(hubs.begin(), hubs.end(), hub) == hubs.end()) hubs.push_back(std::move(hub));
  };
  add(disks.primary_disk.host_path);
  for (const auto& disk : disks.disks) add(disk.host_path);
  for (const auto& root : disks.read_only_roots) add(root);
  return hubs;
}

std::optional<WritableHubBind> find_writable_hub_bind(const std::vector<ContainerBind>& binds,
                                                      const std::vector<fs::path>& hubs,
                                                      const std::vector<bind_policy::MountEntry>& mounts) {
  for (const ContainerBind& bind : binds) {
    if (!bind.writable) continue;
    for (const fs::path& hub : hubs) {
      if (reaches(bind.source, hub, mounts)) return WritableHubBind{bind, hub};
    }
  }
  return std::nullopt;
}

std::optional<WritableHubBind> judge_container_hub_binds(const ContainerInspect& container,
                                                         const fs::path& manifest_path) {
  auto loaded = manifest::load_manifest(manifest_path);
  if (loaded && container.config) {
    const bool engine = container.config->labels.contains(std::string(staging::engine::kEngineMetricsEngineLabel));
    if (!engine && container_name(container) == loaded->containerName) return std::nullopt;
  }
  const auto disks = staging::cache_disks_from_manifest(loaded ? &*loaded : nullptr, manifest_path);
  std::vector<bind_policy::MountEntry> mounts;
  if (auto table = bind_policy::read_own_mountinfo()) mounts = bind_policy::parse_mountinfo(*table);
  return find_writable_hub_bind(container_binds(container.raw), cache_disk_hubs(disks), mounts);
}

std::string writable_hub_refusal(std::string_view verb, std::string_view container, const WritableHubBind& found) {
  return "refusing to " + std::string(verb) + " container " + std::string(container) + ": its bind of " +
         found.bind.source + " at " + found.bind.target + " is writable and reaches the model cache's hub " +
         found.hub.string() + "; relaunch it (a new launch binds the hub read-only)";
}

boost::asio::awaitable<std::expected<std::string, std::string>> container_to_start(DockerClient client,
                                                                                   std::string id, std::string verb,
                                                                                   fs::path manifest_path) {
  auto inspecting = client.inspect_container(id);
  auto inspected = co_await std::move(inspecting);
  if (!inspected) {
    if (inspected.error().is_not_found()) co_return id;
    co_return std::unexpected("inspect_container: " + inspected.error().to_string());
  }
  std::string name = container_name(*inspected);
  // The container judged, not whatever the name may come to mean.
  std::string judged_id = inspected->id.empty() ? id : inspected->id;
  auto judging = rt::offload(&judge_container_hub_binds, std::move(*inspected), std::move(manifest_path));
  auto found = co_await std::move(judging);
  if (found) co_return std::unexpected(writable_hub_refusal(verb, name, *found));
  co_return judged_id;
}

boost::asio::awaitable<void> warn_of_writable_hub_binds(DockerClient client, fs::path manifest_path) {
  ListContainersOptions running;
  auto listing = client.list_containers(std::move(running));
  auto listed = co_await std::move(listing);
  if (!listed) {
    log::info(kTarget, "running containers' binds not checked: docker cannot be asked",
              {{"error", listed.error().to_string()}});
    co_return;
  }
  for (const ContainerSummary& summary : *listed) {
    auto inspecting = client.inspect_container(summary.id);
    auto inspected = co_await std::move(inspecting);
    if (!inspected || !inspected->state || !inspected->state->running) continue;
    std::string name = container_name(*inspected);
    std::string id = inspected->id;
    fs::path path = manifest_path;
    auto judging = rt::offload(&judge_container_hub_binds, std::move(*inspected), std::move(path));
    auto found = co_await std::move(judging);
    if (!found) continue;
    log::warn(kTarget, "a running container can change the model cache's hub; relaunch it",
              {{"container", name},
               {"id", id},
               {"source", found->bind.source},
               {"target", found->bind.target},
               {"hub", found->hub.string()}});
  }
}

}  // namespace mrvn::docker
