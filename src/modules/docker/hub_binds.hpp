// Containers whose binds give the model cache's hub to them to change: an
// engine made before engines got the hub read-only (the cache root bound
// read-write at HF_HOME) keeps that access for as long as it is started
// again. Such a container is not started by the worker, and is named at
// the worker's start while it runs. The hubs are judged by the bind
// policy's relations (`bind_policy::find_tree_reach`), from one policy of
// them per operation; a bind that cannot be judged refuses the start.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bind_policy/bind_mount.hpp"
#include "docker/docker_client.hpp"
#include "json/value.hpp"
#include "modules/cache/cache_disks.hpp"

namespace mrvn::docker {

/// One bind of a container as its inspection shows it, or one volume.
struct ContainerBind {
  /// The host path; for a volume, its directory when the inspection shows
  /// one, and after `resolve_volume_binds` the device a bind volume binds.
  std::string source;
  std::string target;
  bool writable = true;
  /// The volume's name; empty for a bind.
  std::string volume;

  friend bool operator==(const ContainerBind&, const ContainerBind&) = default;
};

/// The binds and volumes an inspection document holds: the
/// "HostConfig.Binds" texts ("source:target[:options]", read-only with the
/// option "ro"; a source that is not absolute names a volume), the
/// "HostConfig.Mounts" objects ("Type" "bind" or "volume"; read-only with
/// "ReadOnly": true) and the daemon's "Mounts" (read-only with "RW":
/// false; a volume by its "Name", with its directory). Anything not marked
/// read-only counts as writable.
std::vector<ContainerBind> container_binds(const json::Value& inspection);

/// The host directory a volume gives its containers, as far as it can be
/// judged: none for one of the local driver without options (its own
/// directory under the daemon's root) or a tmpfs; the device of one whose
/// options ("o") bind it. Anything else cannot be judged: "volume {name}
/// has the driver \"{driver}\", whose places cannot be judged", "volume
/// {name} mounts \"{device}\" as \"{type}\" with options \"{o}\", which
/// cannot be judged".
std::expected<std::optional<std::string>, std::string> volume_host_directory(const VolumeInfo& volume);

/// `binds` with each volume's source replaced by the directory it gives
/// (`volume_host_directory`, GET /volumes/{name}); a volume the daemon does
/// not know (it would make a plain one) keeps its source. Why one cannot
/// be judged, when one cannot.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<ContainerBind>, std::string>> resolve_volume_binds(
    DockerClient client, std::vector<ContainerBind> binds);

/// Each cache disk's hub ("{root}/hub"), normalised, in the disks' order.
std::vector<std::filesystem::path> cache_disk_hubs(const cache::ResolvedCacheDisks& disks);

/// The hubs as a policy of their own: each "the model cache's hub", with
/// the mount table as it is now. Blocking.
bind_policy::BindPolicy hub_policy(const std::vector<std::filesystem::path>& hubs);

/// A writable bind that reaches a hub: its source is the hub, lies in it
/// or holds it.
struct WritableHubBind {
  ContainerBind bind;
  std::filesystem::path hub;

  friend bool operator==(const WritableHubBind&, const WritableHubBind&) = default;
};

/// The first writable bind of `binds` whose source reaches one of the hubs
/// of `hubs` (`hub_policy`); why one cannot be judged (the policy's text,
/// its mount table unreadable), when it cannot. Blocking.
std::expected<std::optional<WritableHubBind>, std::string> find_writable_hub_bind(
    const std::vector<ContainerBind>& binds, const bind_policy::BindPolicy& hubs);

/// What one operation judges containers against, made once: the name of
/// the manifest's app container and the hubs of its cache disks (the
/// manifest at `manifest_path` and the worker state beside it).
struct HubBindJudge {
  std::string app_container;
  bind_policy::BindPolicy hubs;
};

/// Reads the manifest and the mount table once. Blocking.
HubBindJudge make_hub_bind_judge(const std::filesystem::path& manifest_path);

/// The judgement of one inspected container whose volumes are resolved
/// (`binds`): the manifest's own app container, which the manifest gives
/// the cache disks on purpose, is not judged unless it carries an engine's
/// labels. Blocking.
std::expected<std::optional<WritableHubBind>, std::string> judge_container_hub_binds(
    const HubBindJudge& judge, const ContainerInspect& container, const std::vector<ContainerBind>& binds);

/// "refusing to {verb} container {name}: its bind of {source} at {target}
/// is writable and reaches the model cache's hub {hub}; relaunch it (a new
/// launch binds the hub read-only)"; a volume is "its volume {volume}
/// ({source})".
std::string writable_hub_refusal(std::string_view verb, std::string_view container, const WritableHubBind& found);

/// The id of the container `id` names when it may be started (`verb`
/// "start" or "restart"); the refusal's text otherwise ("refusing to {verb}
/// container {name}: " and why, when its binds cannot be judged), or the
/// inspection's error ("inspect_container: ..."). A container the daemon
/// does not know gives `id` back: the start then says so.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> container_to_start(
    DockerClient client, std::string id, std::string verb, std::filesystem::path manifest_path);

/// Logs a warning for every running container with a writable bind that
/// reaches a hub, or whose binds cannot be judged; a daemon that cannot be
/// asked is only noted in the log.
[[nodiscard]] boost::asio::awaitable<void> warn_of_writable_hub_binds(DockerClient client,
                                                                      std::filesystem::path manifest_path);

}  // namespace mrvn::docker
