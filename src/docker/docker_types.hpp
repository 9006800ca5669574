// Values exchanged with the Docker Engine API. Answers are read leniently:
// a member that is missing, null or of another type keeps its default, so
// that a daemon of another version never makes a call fail. Objects whose
// presence matters (a container's state, configuration, network settings)
// are optional. `raw` keeps the whole answer for members not named here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace mrvn::docker {

// The option records of the calls have a declared constructor so that they
// are not aggregates: GCC 12 frees an aggregate temporary wrongly when it is
// created inside a co_await expression ("co_await client.logs(id, {.tail =
// ...})"). Build them as named values, or pass {} for the defaults.

/// Docker's list filters: {"status": ["running"], "label": ["a=b"]}.
using Filters = std::vector<std::pair<std::string, std::vector<std::string>>>;

// ---- System -------------------------------------------------------------

struct PingInfo {
  /// The daemon's newest API version ("1.41"); empty when not announced.
  std::string api_version;
  std::string os_type;
};

struct SystemInfo {
  std::string id;
  std::string name;
  std::string server_version;
  std::string driver;
  /// Where the daemon keeps its images, containers and volumes
  /// ("DockerRootDir"); empty when not reported.
  std::string docker_root_dir;
  /// The storage driver's status lines, each a list of texts.
  std::vector<std::vector<std::string>> driver_status;
  std::int64_t containers = 0;
  std::int64_t containers_running = 0;
  std::int64_t images = 0;
  json::Value raw;
};

// ---- Containers ---------------------------------------------------------

struct PortSummary {
  std::string ip;
  std::uint16_t private_port = 0;
  std::optional<std::uint16_t> public_port;
  std::string type;
};

/// One entry of the container listing.
struct ContainerSummary {
  std::string id;
  /// As the daemon lists them, each with its leading "/".
  std::vector<std::string> names;
  std::string image;
  std::string image_id;
  std::string command;
  std::int64_t created = 0;
  /// "created", "running", "exited", ...
  std::string state;
  /// Human text: "Up 2 minutes", "Exited (0) 5 seconds ago".
  std::string status;
  std::map<std::string, std::string> labels;
  std::vector<PortSummary> ports;
};

struct ListContainersOptions {
  ListContainersOptions() = default;

  /// Also stopped containers.
  bool all = false;
  Filters filters;
};

struct HealthState {
  /// "none", "starting", "healthy", "unhealthy".
  std::string status;
};

struct ContainerState {
  std::string status;
  bool running = false;
  bool paused = false;
  bool restarting = false;
  bool oom_killed = false;
  bool dead = false;
  std::int64_t pid = 0;
  std::int64_t exit_code = 0;
  std::string error;
  std::string started_at;
  std::string finished_at;
  std::optional<HealthState> health;
};

struct ContainerConfig {
  std::string image;
  std::string hostname;
  /// `Cmd`; empty when the container has none.
  std::vector<std::string> cmd;
  std::vector<std::string> entrypoint;
  /// `Env`; none when the configuration has no environment list.
  std::optional<std::vector<std::string>> env;
  std::map<std::string, std::string> labels;
  bool tty = false;
};

struct PortBinding {
  std::string host_ip;
  std::string host_port;
};

/// Port bindings by container port ("8000/tcp"), in the daemon's order. A
/// port that is exposed but not published has no bindings.
using PortMap = std::vector<std::pair<std::string, std::vector<PortBinding>>>;

struct DeviceRequest {
  std::string driver;
  std::int64_t count = 0;
  std::vector<std::string> device_ids;
  std::vector<std::vector<std::string>> capabilities;
  std::map<std::string, std::string> options;
};

struct HostConfig {
  std::string network_mode;
  std::string ipc_mode;
  std::vector<std::string> binds;
  PortMap port_bindings;
  std::vector<DeviceRequest> device_requests;
};

struct EndpointSettings {
  std::string network_id;
  std::string endpoint_id;
  std::string gateway;
  std::string ip_address;
  std::int64_t ip_prefix_len = 0;
  std::string mac_address;
  std::vector<std::string> aliases;
};

struct NetworkSettings {
  /// Address on the default bridge (empty elsewhere).
  std::string ip_address;
  std::string gateway;
  /// The networks the container is attached to, by name, in the daemon's
  /// order.
  std::vector<std::pair<std::string, EndpointSettings>> networks;
  /// Published ports of a running container.
  PortMap ports;
};

/// A container inspection.
struct ContainerInspect {
  std::string id;
  /// With its leading "/".
  std::string name;
  std::string image;
  std::string created;
  std::string path;
  std::vector<std::string> args;
  std::optional<ContainerState> state;
  std::optional<ContainerConfig> config;
  std::optional<HostConfig> host_config;
  std::optional<NetworkSettings> network_settings;
  json::Value raw;
};

struct ContainerCreated {
  std::string id;
  std::vector<std::string> warnings;
};

struct RemoveContainerOptions {
  RemoveContainerOptions() = default;

  bool force = false;
  /// Also the container's anonymous volumes.
  bool volumes = false;
};

/// When `wait_container` returns.
enum class WaitCondition : std::uint8_t { NotRunning, NextExit, Removed };

struct WaitResult {
  std::int64_t status_code = 0;
  /// The daemon's error while waiting, empty when none.
  std::string error;
};

// ---- Logs ---------------------------------------------------------------

/// Which output a piece of log came from. Containers with a terminal have
/// one undivided output (Console).
enum class LogStreamKind : std::uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, Console = 3 };

struct LogFrame {
  LogStreamKind stream = LogStreamKind::Stdout;
  std::string data;
};

struct LogsOptions {
  LogsOptions() = default;

  bool follow = false;
  bool include_stdout = true;
  bool include_stderr = true;
  bool timestamps = false;
  /// "all" or a number of lines.
  std::string tail = "all";
  /// Unix seconds.
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
};

// ---- Events -------------------------------------------------------------

struct EventActor {
  std::string id;
  std::map<std::string, std::string> attributes;
};

struct DockerEvent {
  /// "container", "image", "network", ...
  std::string type;
  /// "start", "die", "oom", "destroy", ...
  std::string action;
  std::string scope;
  EventActor actor;
  /// Unix seconds and nanoseconds.
  std::int64_t time = 0;
  std::int64_t time_nano = 0;
  json::Value raw;
};

struct EventsOptions {
  EventsOptions() = default;

  /// Unix seconds, or a duration relative to now as the daemon accepts it.
  std::optional<std::string> since;
  std::optional<std::string> until;
  Filters filters;
};

// ---- Networks -----------------------------------------------------------

struct IpamConfig {
  std::string subnet;
  std::string gateway;
};

struct NetworkContainer {
  std::string name;
  std::string endpoint_id;
  std::string ipv4_address;
};

struct NetworkInfo {
  std::string id;
  std::string name;
  std::string driver;
  std::string scope;
  bool internal = false;
  bool attachable = false;
  std::vector<IpamConfig> ipam;
  /// Attached containers by id (filled by inspection, not by listing).
  std::map<std::string, NetworkContainer> containers;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> options;
};

/// A volume as GET /volumes/{name} shows it: its driver, the driver's
/// options ("type", "o", "device" for the local driver) and where the
/// daemon mounts it.
struct VolumeInfo {
  std::string name;
  std::string driver;
  std::string mountpoint;
  std::map<std::string, std::string> options;
};

struct NetworkCreateRequest {
  NetworkCreateRequest() = default;

  std::string name;
  std::string driver = "bridge";
  /// No route out of the network.
  bool internal = false;
  bool attachable = false;
  std::vector<IpamConfig> ipam;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> options;
};

struct NetworkCreated {
  std::string id;
  std::string warning;
};

// ---- Images -------------------------------------------------------------

struct ImageSummary {
  std::string id;
  std::string parent_id;
  std::vector<std::string> repo_tags;
  std::vector<std::string> repo_digests;
  std::int64_t created = 0;
  std::int64_t size = 0;
  std::map<std::string, std::string> labels;
};

struct ListImagesOptions {
  ListImagesOptions() = default;

  /// Also intermediate images.
  bool all = false;
  Filters filters;
};

struct ImageInspect {
  std::string id;
  std::vector<std::string> repo_tags;
  std::vector<std::string> repo_digests;
  std::int64_t size = 0;
  std::string created;
  std::string os;
  std::string architecture;
  json::Value raw;
};

/// Credentials for a registry, sent with a pull.
struct RegistryAuth {
  std::string username;
  std::string password;
  std::string server_address;
};

struct PullOptions {
  PullOptions() = default;

  /// The image ("nginx", "registry:5000/app", or with "@" and a digest).
  std::string from_image;
  /// The tag; empty for a digest reference (the daemon then pulls "latest"
  /// for a plain repository).
  std::string tag;
  std::string platform;
  std::optional<RegistryAuth> auth;
};

/// One item of a pull's progress stream.
struct PullProgress {
  std::string status;
  std::string id;
  std::string progress;
  std::optional<std::int64_t> current;
  std::optional<std::int64_t> total;
  /// Set on the item that reports a failed pull.
  std::optional<std::string> error;
};

struct RemoveImageOptions {
  RemoveImageOptions() = default;

  bool force = false;
  /// Keep untagged parents.
  bool no_prune = false;
};

struct ImageDeleted {
  std::string untagged;
  std::string deleted;
};

}  // namespace mrvn::docker
