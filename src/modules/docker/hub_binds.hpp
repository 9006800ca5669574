// Containers whose binds give the model cache's hub to them to change: an
// engine made before engines got the hub read-only (the cache root bound
// read-write at HF_HOME) keeps that access for as long as it is started
// again. Such a container is not started by the worker, and is named at
// the worker's start while it runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"
#include "json/value.hpp"
#include "bind_policy/mount_table.hpp"
#include "modules/cache/cache_disks.hpp"

namespace mrvn::docker {

/// One bind of a container as its inspection shows it.
struct ContainerBind {
  /// The host path.
  std::string source;
  std::string target;
  bool writable = true;

  friend bool operator==(const ContainerBind&, const ContainerBind&) = default;
};

/// The binds an inspection document holds: the "HostConfig.Binds" texts
/// ("source:target[:options]", read-only with the option "ro"), the
/// "HostConfig.Mounts" objects (read-only with "ReadOnly": true) and the
/// daemon's "Mounts" (read-only with "RW": false). Only absolute sources
/// (a named volume shows its directory in "Mounts"); anything not marked
/// read-only counts as writable.
std::vector<ContainerBind> container_binds(const json::Value& inspection);

/// Each cache disk's hub ("{root}/hub"), normalised, in the disks' order.
std::vector<std::filesystem::path> cache_disk_hubs(const cache::ResolvedCacheDisks& disks);

/// A writable bind that reaches a hub: its source is the hub, lies in it
/// or holds it.
struct WritableHubBind {
  ContainerBind bind;
  std::filesystem::path hub;

  friend bool operator==(const WritableHubBind&, const WritableHubBind&) = default;
};

/// The first writable bind of `binds` that reaches one of `hubs`, compared
/// as normalised texts, as canonical paths (when they resolve), by device
/// and inode (the source, or a directory it lies in, being the hub or one
/// holding it) and through the mount table `mounts` (a source that shows
/// the hub's place elsewhere, or beneath which a mount shows it). Blocking.
std::optional<WritableHubBind> find_writable_hub_bind(const std::vector<ContainerBind>& binds,
                                                      const std::vector<std::filesystem::path>& hubs,
                                                      const std::vector<bind_policy::MountEntry>& mounts);

/// The judgement of one inspected container against the cache disks of the
/// manifest at `manifest_path` (and the worker state beside it) and the
/// worker's mount table. The manifest's own app container, which the
/// manifest gives the cache disks on purpose, is not judged unless it
/// carries an engine's labels. Blocking.
std::optional<WritableHubBind> judge_container_hub_binds(const ContainerInspect& container,
                                                         const std::filesystem::path& manifest_path);

/// "refusing to {verb} container {name}: its bind of {source} at {target}
/// is writable and reaches the model cache's hub {hub}; relaunch it (a new
/// launch binds the hub read-only)".
std::string writable_hub_refusal(std::string_view verb, std::string_view container, const WritableHubBind& found);

/// The id of the container `id` names when it may be started (`verb`
/// "start" or "restart"); the refusal's text otherwise, or the inspection's
/// error ("inspect_container: ..."). A container the daemon does not know
/// gives `id` back: the start then says so.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> container_to_start(
    DockerClient client, std::string id, std::string verb, std::filesystem::path manifest_path);

/// Logs a warning for every running container with a writable bind that
/// reaches a hub; a daemon that cannot be asked is only noted in the log.
[[nodiscard]] boost::asio::awaitable<void> warn_of_writable_hub_binds(DockerClient client,
                                                                      std::filesystem::path manifest_path);

}  // namespace mrvn::docker
