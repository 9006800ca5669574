/*
 * Launches an engine as a Docker container and holds it to a health check before handing it over.
 * The launch validates the request, sizes the engine's /dev/shm and resolves the GPU claim indices
 * before anything is created. It then builds the create body, creates the container, claims its
 * GPUs and starts it. Two scope guards tie cleanup to the coroutine's frame:
 * `RemoveUnlessDisarmed` removes the container if the launch is dropped, and
 * `ReleaseClaimUnlessKept` releases the GPU claim unless the engine came up healthy. The probe
 * loop watches the container's state and polls the health URL until it answers 2xx or the boot
 * deadline passes. On failure, the container's log tail is saved into the error before the
 * container is stopped and removed.
 */
#include "modules/staging/engine/docker_engine_runtime.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "http/http_client.hpp"
#include "lib/env.hpp"
#include "lib/text.hpp"
#include "modules/staging/engine/engine_host.hpp"
#include "modules/staging/engine/engine_metrics_recovery.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace mrvn::staging::engine {

namespace {

using staging::runtime::EngineLaunchError;
using staging::runtime::LaunchResult;

// Per-request HTTP timeout of each health probe; with the pause below, one loop turn can take
// about ten seconds plus the inspect call.
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr auto kProbePause = std::chrono::seconds(5);

// Comma-joined decimal ids with no trailing separator, e.g. {0, 3} gives "0,3"; an empty list
// gives "".
std::string join_gpu_ids(const std::vector<std::uint64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(ids[i]);
  }
  return out;
}

// The last 200 log lines, each frame made valid UTF-8; stops at the first read error or the end of
// the stream. Opening the logs failing yields an empty string, not an error.
boost::asio::awaitable<std::string> collect_log_tail(docker::DockerClient client, std::string id) {
  docker::LogsOptions options;
  options.tail = "200";
  auto stream = co_await client.logs(id, options);
  if (!stream) co_return std::string();
  std::string text;
  for (;;) {
    auto frame = co_await stream->next();
    if (!frame || !*frame) break;
    text += text::to_valid_utf8((*frame)->data);
  }
  co_return text;
}

// Both results are ignored: the forced removal below also takes a container the stop could not
// halt.
boost::asio::awaitable<void> stop_and_remove(docker::DockerClient client, std::string id) {
  (void)co_await client.stop_container(id, std::nullopt);
  (void)co_await client.remove_container(id, engine_removal_options());
}

// Removes the container unless disarmed: a launch dropped while it waits
// leaves no engine behind.
class RemoveUnlessDisarmed {
 public:
  // Holds its own executor and client copy so the destructor can still start a removal after the
  // launching coroutine is gone.
  RemoveUnlessDisarmed(boost::asio::any_io_executor ex, docker::DockerClient client, std::string id)
      : ex_(std::move(ex)), client_(std::move(client)), id_(std::move(id)) {}
  RemoveUnlessDisarmed(const RemoveUnlessDisarmed&) = delete;
  RemoveUnlessDisarmed& operator=(const RemoveUnlessDisarmed&) = delete;
  // A destructor cannot await, so the removal is spawned detached; when already disarmed, nothing
  // happens.
  ~RemoveUnlessDisarmed() {
    // No owner but the executor: the removal holds its own client copy and runs to its end.
    if (armed_) rt::spawn(ex_, stop_and_remove(client_, id_), "remove dropped engine container").detach();
  }
  void disarm() { armed_ = false; }

 private:
  boost::asio::any_io_executor ex_;
  docker::DockerClient client_;
  std::string id_;
  bool armed_ = true;
};

// Releases the container's GPU claim unless the engine came up: every
// failure, and a launch dropped on the way, lets the GPUs lapse.
class ReleaseClaimUnlessKept {
 public:
  // The claim is recorded under the container id, so release goes by that same id.
  ReleaseClaimUnlessKept(gpu::GpuClaimRegistryPtr claims, std::string id) : claims_(std::move(claims)), id_(std::move(id)) {}
  ReleaseClaimUnlessKept(const ReleaseClaimUnlessKept&) = delete;
  ReleaseClaimUnlessKept& operator=(const ReleaseClaimUnlessKept&) = delete;
  // Runs on every exit from the launch's scope, normal returns and drops alike, unless `keep` was
  // called.
  ~ReleaseClaimUnlessKept() {
    if (!kept_) claims_->release(id_);
  }
  void keep() { kept_ = true; }

 private:
  gpu::GpuClaimRegistryPtr claims_;
  std::string id_;
  bool kept_ = false;
};

constexpr const char* kShmBytesVariable = "MRVN_ENGINE_SHM_BYTES";

}  // namespace

// A set variable wins outright; its parse must lie in 1 to 2^63-1 or the whole call fails, with no
// fallback to measuring.
std::expected<std::int64_t, std::string> engine_shm_bytes(const std::filesystem::path& host_shm) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (auto set = env::read_env_nonempty(kShmBytesVariable)) {
    const auto bytes = env::parse_decimal_u64(*set);
    if (!bytes || *bytes == 0 || *bytes > kMax) {
      return std::unexpected(std::string(kShmBytesVariable) + " is not a size in bytes (1 to " +
                             std::to_string(kMax) + "): \"" + *set + "\"");
    }
    return static_cast<std::int64_t>(*bytes);
  }
  // Example: f_frsize 4096 and f_blocks 16384 give 67108864 bytes.
  struct statvfs vfs {};
  if (::statvfs(host_shm.c_str(), &vfs) != 0) {
    const int error = errno;
    return std::unexpected("cannot measure " + host_shm.string() + " for the engine's shared memory (" +
                           std::strerror(error) + "): set " + kShmBytesVariable);
  }
  // Some file systems report no fragment size; the block size is the unit then.
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  std::uint64_t total = 0;
  // A product beyond int64 is clamped to its maximum rather than failing.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_blocks), unit, &total) || total > kMax) total = kMax;
  // A file system reporting no blocks cannot size the engine's /dev/shm, so the variable must be
  // set.
  if (total == 0) {
    return std::unexpected(host_shm.string() + " has no size to give the engine's shared memory: set " +
                           kShmBytesVariable);
  }
  return static_cast<std::int64_t>(total);
}

bool is_engine_container(const docker::ContainerInspect& container) {
  // Only the presence of the engine label counts, not its value; a container without a config is
  // never an engine.
  return container.config && container.config->labels.contains(std::string(kEngineMetricsEngineLabel));
}

docker::RemoveContainerOptions engine_removal_options() {
  docker::RemoveContainerOptions options;
  options.force = true;
  options.volumes = true;
  return options;
}

std::string engine_bind_ip() {
  if (auto v = env::read_env_nonempty("MRVN_ENGINE_BIND_IP")) return *v;
  return std::string(kLoopbackEngineHost);
}

json::Value build_engine_container_config(const staging::runtime::EngineLaunchRequest& request,
                                          const std::string& bind_ip, const std::optional<std::string>& network,
                                          std::int64_t shm_bytes) {
  // Container and host use the same port number, e.g. host_port 8080 gives the key "8080/tcp" and
  // HostPort "8080".
  const std::string port = std::to_string(request.host_port);
  const std::string port_key = port + "/tcp";
  json::Value body = json::Value::object();
  body["Image"] = request.image;
  body["Env"] = request.env;
  // Empty args or command are left out so the image's own CMD and ENTRYPOINT stay in force.
  if (!request.args.empty()) body["Cmd"] = request.args;
  if (!request.command.empty()) body["Entrypoint"] = request.command;
  body["ExposedPorts"] = json::Value::object();
  body["ExposedPorts"][port_key] = json::Value::object();
  // "NONE" turns off any health check the image defines; the launch probes the engine itself.
  body["Healthcheck"] = json::Value{{"Test", json::Value::array({"NONE"})}};
  json::Value labels = json::Value::object();
  labels[std::string(kEngineMetricsEngineLabel)] = request.engine;
  labels[std::string(kEngineMetricsImageLabel)] = request.requested_image;
  // The GPU ids as "0,3", the same text `join_gpu_ids` produces.
  labels[std::string(kEngineMetricsGpuIdsLabel)] = join_gpu_ids(request.gpu_ids);
  labels[std::string(kEngineMetricsPortLabel)] = port;
  body["Labels"] = std::move(labels);

  json::Value host = json::Value::object();
  // Mount objects, not "source:target" texts Docker would split at ":".
  // The engine's HF_HOME is its own: a memory file system in its mount
  // namespace only (no host path, no set-id programs or devices), gone with
  // the container. The hub over it, and every mount under the hub, only to
  // read, each bound on its own: a read-only bind is read-only at its top
  // mount only. Not recursive, so a mount made under the hub after the
  // check does not reach the engine (a daemon before API 1.40 binds
  // recursively; the read-only binds of the mounts seen still cover those).
  // Writable by whatever user the image runs as.
  json::Value home = json::Value::object();
  home["Type"] = "tmpfs";
  home["Target"] = request.model_mount.engine_home;
  home["TmpfsOptions"] = json::Value{{"SizeBytes", kEngineHomeBytes}, {"Mode", kEngineHomeMode}};
  // The tmpfs home goes first, and the hub binds follow it as a later, deeper target over that
  // home.
  json::Value mounts = json::Value::array({std::move(home)});
  const auto read_only_bind = [&mounts](const std::string& source, const std::string& target) {
    json::Value bind = json::Value::object();
    bind["Type"] = "bind";
    bind["Source"] = source;
    bind["Target"] = target;
    bind["ReadOnly"] = true;
    bind["BindOptions"] = json::Value{{"NonRecursive", true}};
    mounts.push_back(std::move(bind));
  };
  // The hub first, then each submount in the given order, which keeps parents ahead of the mounts
  // beneath them.
  read_only_bind(request.model_mount.hub_source, request.model_mount.hub_target);
  for (const auto& sub : request.model_mount.hub_submounts) read_only_bind(sub.source, sub.target);
  host["Mounts"] = std::move(mounts);
  json::Value log_config = json::Value::object();
  log_config["Type"] = "json-file";
  log_config["Config"] = json::Value{{"max-size", "10m"}, {"max-file", "3"}};
  host["LogConfig"] = std::move(log_config);
  if (network) host["NetworkMode"] = *network;
  json::Value binding = json::Value::object();
  binding["HostIp"] = bind_ip;
  binding["HostPort"] = port;
  host["PortBindings"] = json::Value::object();
  host["PortBindings"][port_key] = json::Value::array({std::move(binding)});
  // With no GPUs, no device request is sent at all.
  if (!request.gpu_ids.empty()) {
    json::Value device = json::Value::object();
    device["Driver"] = "";
    // Count 0 with explicit DeviceIDs asks for exactly those devices rather than a number of any
    // devices.
    device["Count"] = 0;
    json::Value ids = json::Value::array();
    for (auto id : request.gpu_ids) ids.push_back(std::to_string(id));
    device["DeviceIDs"] = std::move(ids);
    device["Capabilities"] = json::Value::array({json::Value::array({"gpu"})});
    device["Options"] = json::Value::object();
    host["DeviceRequests"] = json::Value::array({std::move(device)});
  }
  // An IPC namespace of its own: the engine's processes share memory with
  // each other only, through a /dev/shm the daemon mounts in the
  // container's own mount namespace (nosuid, nodev, noexec), gone with it.
  host["IpcMode"] = "private";
  // Computed by `engine_shm_bytes` before creation, so a size problem never leaves a container
  // behind.
  host["ShmSize"] = shm_bytes;
  body["HostConfig"] = std::move(host);
  return body;
}

// Matched case-insensitively on the daemon's error text, covering both the kernel's wording and
// Docker's own.
bool is_port_conflict_error(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  return lower.find("address already in use") != std::string::npos ||
         lower.find("port is already allocated") != std::string::npos;
}

boost::asio::awaitable<LaunchResult> DockerEngineRuntime::launch(staging::runtime::EngineLaunchRequest request,
                                                                 module::ModuleContextPtr ctx) {
  (void)ctx;
  // Captured now so the removal guard can spawn on this executor from its destructor.
  const auto ex = co_await boost::asio::this_coro::executor;
  // The path is appended to the engine's address: it must not be able to
  // name another host.
  if (!request.health_path.starts_with('/') || request.health_path.starts_with("//")) {
    co_return std::unexpected(
        EngineLaunchError::failed("health check path must start with \"/\": " + request.health_path, module::FailureKind::EngineRuntime));
  }
  // No engine gets the cache without its hub bound read-only.
  if (request.model_mount.engine_home.empty() || request.model_mount.hub_source.empty() ||
      request.model_mount.hub_target.empty()) {
    co_return std::unexpected(EngineLaunchError::failed("the model cache's hub has no read-only bind",
                                                        module::FailureKind::EngineRuntime));
  }
  // Resolved before creation: an id the claim registry cannot take refuses the launch with no
  // container made.
  auto gpus = staging::runtime::gpu_claim_indices(request.gpu_ids);
  if (!gpus) co_return std::unexpected(std::move(gpus.error()));
  const auto shm_bytes = engine_shm_bytes();
  if (!shm_bytes) co_return std::unexpected(EngineLaunchError::failed(shm_bytes.error(), module::FailureKind::EngineRuntime));
  const std::string bind_ip = engine_bind_ip();
  const auto network = backend_docker_network();
  auto created = co_await client_.create_container(
      request.workload_name, build_engine_container_config(request, bind_ip, network, *shm_bytes));
  if (!created) co_return std::unexpected(EngineLaunchError::failed("create_container: " + created.error().to_string(), module::FailureKind::EngineImage));
  const std::string id = created->id;
  // Armed from the moment the container exists; guards are destroyed in reverse order, so the
  // claim is released before any removal is spawned.
  RemoveUnlessDisarmed remove_if_dropped(ex, client_, id);
  // Claimed before start, so the GPUs are held from the first instant the engine could use them.
  gpu_claims_->claim(id, gpu::GpuClaimKind::Docker, std::move(*gpus));
  ReleaseClaimUnlessKept release_claim(gpu_claims_, id);
  // The removal is awaited here instead of left to the guard, so it has finished before the error
  // returns.
  if (auto started = co_await client_.start_container(id); !started) {
    remove_if_dropped.disarm();
    (void)co_await client_.remove_container(id, engine_removal_options());
    const std::string text = started.error().to_string();
    // A port conflict gets its own error kind, separate from the generic start failure.
    if (is_port_conflict_error(text)) co_return std::unexpected(EngineLaunchError::port_conflict());
    co_return std::unexpected(EngineLaunchError::failed("start_container: " + text, module::FailureKind::EngineRuntime));
  }
  const std::string host = co_await resolve_engine_host(client_, id);
  const std::string url = "http://" + host + ":" + std::to_string(request.host_port) + request.health_path;

  std::string failure;
  http::HttpClientOptions options;
  options.timeout = kProbeTimeout;
  auto client = http::HttpClient::create(options);
  if (!client) {
    failure = "http client: " + client.error();
  } else {
    // One deadline for the whole boot, measured on the request's clock, which the pause below also
    // uses.
    const auto deadline = rt::now(request.clock) + request.boot_timeout;
    for (;;) {
      // An inspect that fails is ignored and the probe still runs; only a state showing the
      // container not running ends the loop early.
      if (auto inspected = co_await client_.inspect_container(id)) {
        // A missing state is reported as a plain exit with code 0.
        if (!inspected->state) {
          failure = "engine exited (code 0)";
          break;
        }
        if (!inspected->state->running) {
          // An OOM kill is named instead of its exit code.
          failure = inspected->state->oom_killed ? std::string("engine OOM-killed")
                                                 : "engine exited (code " + std::to_string(inspected->state->exit_code) + ")";
          break;
        }
      }
      http::HttpRequest probe;
      probe.url = url;
      probe.max_body = 64 * 1024;
      auto answer = co_await client->get(std::move(probe));
      // Any 2xx is healthy; redirects and other codes keep waiting.
      if (answer && answer->status >= 200 && answer->status <= 299) {
        // Both guards stand down only here, so the container and its GPU claim survive the scope
        // only on success.
        remove_if_dropped.disarm();
        release_claim.keep();
        co_return staging::runtime::LaunchedEngine{id, host};
      }
      // Checked after the probe, so at least one probe runs even with a zero boot timeout.
      if (rt::now(request.clock) >= deadline) {
        failure = "engine health check on " + url + " timed out after " +
                  std::to_string(request.boot_timeout.count()) + "s";
        break;
      }
      co_await rt::sleep_for(request.clock, kProbePause);
    }
  }
  // Disarmed before the awaits below so the destructor does not spawn a second removal of the same
  // container.
  remove_if_dropped.disarm();
  // The logs are read before removal because removing the container deletes them.
  const std::string logs = co_await collect_log_tail(client_, id);
  // The GPU claim is still not kept, so it is released when the guard leaves scope.
  co_await stop_and_remove(client_, id);
  const std::string_view trimmed = text::trim_unicode(logs);
  // Only non-blank logs are appended, after a separator line, to the failure text.
  if (!trimmed.empty()) failure += "\n--- engine logs (tail) ---\n" + std::string(trimmed);
  co_return std::unexpected(EngineLaunchError::other(std::move(failure)));
}

}  // namespace mrvn::staging::engine
