/*
 * Finds container mounts that could write into the model cache's hub directories. container_binds
 * collects binds from HostConfig.Binds texts, HostConfig.Mounts and the inspection's Mounts.
 * resolve_volume_binds sets each named volume's source from volume_host_directory.
 * find_writable_hub_bind tests each writable source against a policy that hub_policy builds from
 * every cache disk's hub. container_to_start uses this to refuse a start, exempting the app
 * container named in the manifest. warn_of_writable_hub_binds logs running containers that have
 * such a bind. Building the judge and judging go through rt::offload.
 */
#include "modules/docker/hub_binds.hpp"

#include <algorithm>
#include <utility>

#include "lib/log.hpp"
#include "lib/paths.hpp"
#include "modules/cache/layout.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/staging/engine/docker_engine_runtime.hpp"
#include "modules/staging/inventory.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::docker {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::docker";
constexpr std::string_view kHub = "the model cache's hub";

// Null for a non-object and for a missing key, so callers can chain lookups without checks.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Empty for a missing or non-string member, so a missing "Type" counts as not "volume".
std::string text_member(const json::Value& object, const char* key) {
  const json::Value* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A "source:target[:options]" text; a source that is not absolute names a
// volume. None for a text without a target.
std::optional<ContainerBind> parse_bind_text(std::string_view text) {
  // "a:/b:ro" gives source "a", target "/b" and read-only. A text with no ':' or a leading ':'
  // gives none. Option words are compared whole, and only "ro" clears writable.
  const auto first = text.find(':');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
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
  // A relative source moves into volume and leaves source empty: "data:/models" gives volume
  // "data" and source "".
  if (!bind.source.starts_with('/')) bind.volume = std::exchange(bind.source, std::string());
  return bind;
}

// "HostConfig.Mounts" (`host`: the volume's name in "Source") or the
// daemon's "Mounts" (its name in "Name", its directory in "Source").
void add_mount_objects(const json::Value* list, bool host, std::vector<ContainerBind>& out) {
  // Non-volume mounts without an absolute source are skipped. Either ReadOnly true or RW false
  // makes a mount read-only. A mount listed in several of these places is added once per listing.
  if (!list || !list->is_array()) return;
  for (const json::Value& item : *list) {
    ContainerBind bind;
    const std::string type = text_member(item, "Type");
    bind.target = text_member(item, host ? "Target" : "Destination");
    if (type == "volume") {
      bind.volume = text_member(item, host ? "Source" : "Name");
      if (!host) bind.source = text_member(item, "Source");
      // An anonymous volume of a container's definition has no name yet:
      // the daemon makes a plain one.
      if (bind.volume.empty()) continue;
    } else {
      bind.source = text_member(item, "Source");
      if (!bind.source.starts_with('/')) continue;
    }
    if (const json::Value* ro = member(item, "ReadOnly"); ro && ro->is_boolean() && ro->get<bool>()) {
      bind.writable = false;
    }
    if (const json::Value* rw = member(item, "RW"); rw && rw->is_boolean() && !rw->get<bool>()) bind.writable = false;
    out.push_back(std::move(bind));
  }
}

// Only one leading '/' is removed, and an empty name falls back to the id.
std::string container_name(const ContainerInspect& container) {
  std::string name = container.name;
  if (name.starts_with('/')) name.erase(0, 1);
  return name.empty() ? container.id : name;
}

std::string option(const VolumeInfo& volume, const char* key) {
  const auto it = volume.options.find(key);
  return it == volume.options.end() ? std::string() : it->second;
}

// Whether the comma-separated mount options `o` hold "bind" or "rbind".
bool binds_device(std::string_view o) {
  // Whole words are compared: "rbind,ro" holds one, "nobind" does not.
  while (!o.empty()) {
    const auto comma = o.find(',');
    const std::string_view word = o.substr(0, comma);
    if (word == "bind" || word == "rbind") return true;
    if (comma == std::string_view::npos) break;
    o.remove_prefix(comma + 1);
  }
  return false;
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
  add_mount_objects(host ? member(*host, "Mounts") : nullptr, true, out);
  add_mount_objects(member(inspection, "Mounts"), false, out);
  return out;
}

std::expected<std::optional<std::string>, std::string> volume_host_directory(const VolumeInfo& volume) {
  if (volume.driver != "local") {
    return std::unexpected("volume " + volume.name + " has the driver \"" + volume.driver +
                           "\", whose places cannot be judged");
  }
  const std::string type = option(volume, "type");
  const std::string o = option(volume, "o");
  const std::string device = option(volume, "device");
  // With no options, none is returned, so the bind keeps the source it had: the daemon's "Source"
  // for a running mount, or empty for a definition, which find_writable_hub_bind skips.
  if (volume.options.empty()) return std::nullopt;
  // For example, o "bind" with device "/srv/hub" gives "/srv/hub". This test runs before the tmpfs
  // one, so a bind option wins even when the type is "tmpfs".
  if (binds_device(o) && device.starts_with('/')) return device;
  if (type == "tmpfs" && !binds_device(o)) return std::nullopt;
  // Any other mix, such as an unrecognised type without a bind option, is an error rather than a
  // guess.
  return std::unexpected("volume " + volume.name + " mounts \"" + device + "\" as \"" + type + "\" with options \"" +
                         o + "\", which cannot be judged");
}

boost::asio::awaitable<std::expected<std::vector<ContainerBind>, std::string>> resolve_volume_binds(
    DockerClient client, std::vector<ContainerBind> binds) {
  for (ContainerBind& bind : binds) {
    if (bind.volume.empty()) continue;
    auto inspecting = client.inspect_volume(bind.volume);
    auto inspected = co_await std::move(inspecting);
    if (!inspected) {
      // A volume the daemon does not know is skipped and keeps its current source. Any other
      // inspection error, or a volume that cannot be judged, fails the whole call.
      if (inspected.error().is_not_found()) continue;
      co_return std::unexpected("volume " + bind.volume + " cannot be inspected: " + inspected.error().to_string());
    }
    auto directory = volume_host_directory(*inspected);
    if (!directory) co_return std::unexpected(std::move(directory.error()));
    if (*directory) bind.source = std::move(**directory);
  }
  co_return binds;
}

// Hubs from the primary disk, each further disk and each read-only root. Empty roots are skipped,
// paths are normalised, duplicates are dropped, and first-seen order is kept.
std::vector<fs::path> cache_disk_hubs(const cache::ResolvedCacheDisks& disks) {
  std::vector<fs::path> hubs;
  auto add = [&](const std::string& root) {
    if (root.empty()) return;
    fs::path hub = paths::normal_form(cache::join_hub_dir(root));
    if (std::find(hubs.begin(), hubs.end(), hub) == hubs.end()) hubs.push_back(std::move(hub));
  };
  add(disks.primary_disk.host_path);
  for (const auto& disk : disks.disks) add(disk.host_path);
  for (const auto& root : disks.read_only_roots) add(root);
  return hubs;
}

bind_policy::BindPolicy hub_policy(const std::vector<fs::path>& hubs) {
  bind_policy::DeniedTrees trees;
  trees.reserve(hubs.size());
  // Each hub becomes a denied tree labelled kHub, which is the name refusals use.
  for (const auto& hub : hubs) trees.push_back({hub, std::string(kHub)});
  return bind_policy::BindPolicy::make(std::move(trees));
}

std::expected<std::optional<WritableHubBind>, std::string> find_writable_hub_bind(
    const std::vector<ContainerBind>& binds, const bind_policy::BindPolicy& hubs) {
  // The first writable bind with a source that reaches a hub wins. Read-only binds and binds with
  // an empty source are never tested, and a reach error stops the search and is returned.
  for (const ContainerBind& bind : binds) {
    if (!bind.writable || bind.source.empty()) continue;
    auto reach = bind_policy::find_tree_reach(bind.source, hubs);
    if (!reach) return std::unexpected(std::move(reach.error()));
    if (*reach) return WritableHubBind{bind, (*reach)->tree.path};
  }
  return std::nullopt;
}

HubBindJudge make_hub_bind_judge(const fs::path& manifest_path) {
  auto loaded = manifest::load_manifest(manifest_path);
  // A manifest that fails to load still yields a judge, with an empty app name (so no exemption)
  // and hubs taken from the disks given for no manifest.
  const auto disks = staging::cache_disks_from_manifest(loaded ? &*loaded : nullptr, manifest_path);
  return HubBindJudge{loaded ? loaded->containerName : std::string(), hub_policy(cache_disk_hubs(disks))};
}

std::expected<std::optional<WritableHubBind>, std::string> judge_container_hub_binds(
    const HubBindJudge& judge, const ContainerInspect& container, const std::vector<ContainerBind>& binds) {
  // The exemption needs all of these: a non-empty app name, a config, not an engine container, and
  // a matching name. Otherwise the binds are judged.
  if (!judge.app_container.empty() && container.config && !staging::engine::is_engine_container(container) &&
      container_name(container) == judge.app_container) {
    return std::nullopt;
  }
  return find_writable_hub_bind(binds, judge.hubs);
}

// For example, verb "start" and a bind of "/data/hub" at "/hub" give "refusing to start container
// x: its bind of /data/hub at /hub is writable and reaches the model cache's hub …".
std::string writable_hub_refusal(std::string_view verb, std::string_view container, const WritableHubBind& found) {
  const std::string what = found.bind.volume.empty() ? "its bind of " + found.bind.source
                                                     : "its volume " + found.bind.volume + " (" + found.bind.source + ")";
  return "refusing to " + std::string(verb) + " container " + std::string(container) + ": " + what + " at " +
         found.bind.target + " is writable and reaches the model cache's hub " + found.hub.string() +
         "; relaunch it (a new launch binds the hub read-only)";
}

namespace {

// Arguments are taken by value, so the offloaded call holds its own copies of what the coroutine
// moves in.
std::expected<std::optional<WritableHubBind>, std::string> judge_shared(std::shared_ptr<const HubBindJudge> judge,
                                                                        ContainerInspect container,
                                                                        std::vector<ContainerBind> binds) {
  return judge_container_hub_binds(*judge, container, binds);
}

// The container's binds with its volumes resolved, judged against `judge`.
boost::asio::awaitable<std::expected<std::optional<WritableHubBind>, std::string>> judge_inspected(
    DockerClient client, std::shared_ptr<const HubBindJudge> judge, ContainerInspect container) {
  // Volume resolution awaits the daemon here; only the judging itself is offloaded.
  auto resolving = resolve_volume_binds(std::move(client), container_binds(container.raw));
  auto binds = co_await std::move(resolving);
  if (!binds) co_return std::unexpected(std::move(binds.error()));
  auto judging = rt::offload(&judge_shared, std::move(judge), std::move(container), std::move(*binds));
  co_return co_await std::move(judging);
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> container_to_start(DockerClient client,
                                                                                   std::string id, std::string verb,
                                                                                   fs::path manifest_path) {
  auto inspecting = client.inspect_container(id);
  auto inspected = co_await std::move(inspecting);
  if (!inspected) {
    // An unknown container returns the id as given, with no judging.
    if (inspected.error().is_not_found()) co_return id;
    co_return std::unexpected("inspect_container: " + inspected.error().to_string());
  }
  std::string name = container_name(*inspected);
  // The container judged, not whatever the name may come to mean.
  std::string judged_id = inspected->id.empty() ? id : inspected->id;
  auto making = rt::offload(&make_hub_bind_judge, std::move(manifest_path));
  // The manifest is read again on each call, so the judge reflects its current contents.
  auto judge = std::make_shared<const HubBindJudge>(co_await std::move(making));
  auto judging = judge_inspected(client, std::move(judge), std::move(*inspected));
  auto found = co_await std::move(judging);
  if (!found) co_return std::unexpected("refusing to " + verb + " container " + name + ": " + found.error());
  if (*found) co_return std::unexpected(writable_hub_refusal(verb, name, **found));
  co_return judged_id;
}

boost::asio::awaitable<void> warn_of_writable_hub_binds(DockerClient client, fs::path manifest_path) {
  ListContainersOptions running;
  // Running state is decided per container from its inspection below, not by the listing options.
  auto listing = client.list_containers(std::move(running));
  auto listed = co_await std::move(listing);
  if (!listed) {
    log::info(kTarget, "running containers' binds not checked: docker cannot be asked",
              {{"error", listed.error().to_string()}});
    co_return;
  }
  auto making = rt::offload(&make_hub_bind_judge, std::move(manifest_path));
  // One judge serves every container of this pass.
  auto judge = std::make_shared<const HubBindJudge>(co_await std::move(making));
  for (const ContainerSummary& summary : *listed) {
    auto inspecting = client.inspect_container(summary.id);
    auto inspected = co_await std::move(inspecting);
    // Containers that fail inspection, have no state or are not running are skipped.
    if (!inspected || !inspected->state || !inspected->state->running) continue;
    std::string name = container_name(*inspected);
    std::string id = inspected->id;
    auto judging = judge_inspected(client, judge, std::move(*inspected));
    auto found = co_await std::move(judging);
    // A container that cannot be judged is warned about, and the checking goes on with the next
    // one.
    if (!found) {
      log::warn(kTarget, "a running container's binds cannot be judged against the model cache's hub",
                {{"container", name}, {"id", id}, {"reason", found.error()}});
      continue;
    }
    if (!*found) continue;
    log::warn(kTarget, "a running container can change the model cache's hub; relaunch it",
              {{"container", name},
               {"id", id},
               {"source", (*found)->bind.source},
               {"target", (*found)->bind.target},
               {"hub", (*found)->hub.string()}});
  }
}

}  // namespace mrvn::docker
