// Engines run as Docker containers on the local daemon.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "docker/docker_client.hpp"
#include "json/value.hpp"
#include "modules/staging/runtime/engine_runtime.hpp"
#include "gpu/gpu_claims.hpp"

namespace mrvn::staging::engine {

/// The size limit of an engine's own HF_HOME (memory, counted to the
/// engine's container).
inline constexpr std::int64_t kEngineHomeBytes = std::int64_t{4} << 30;

/// The mode of an engine's own HF_HOME: any user the image runs as may
/// write it, none remove another's entries.
inline constexpr int kEngineHomeMode = 01777;

/// Where the worker measures the host's shared memory file system.
inline constexpr std::string_view kHostShmPath = "/dev/shm";

/// The size of an engine's own /dev/shm: MRVN_ENGINE_SHM_BYTES when set (a
/// decimal byte count from 1 to 2^63-1), else the size of the file system
/// at `host_shm`. An error text, naming the variable, when the variable
/// holds anything else or the file system cannot be measured.
std::expected<std::int64_t, std::string> engine_shm_bytes(const std::filesystem::path& host_shm = kHostShmPath);

/// Whether the inspected container carries the labels of an engine launch.
bool is_engine_container(const docker::ContainerInspect& container);

/// How an engine container is removed: by force, with its anonymous
/// volumes (named volumes are never removed by the daemon this way).
docker::RemoveContainerOptions engine_removal_options();

/// MRVN_ENGINE_BIND_IP when set, UTF-8 and not empty (not trimmed); else
/// "127.0.0.1".
std::string engine_bind_ip();

/// The create-container body of an engine: image, environment, arguments,
/// entrypoint, the one published port on `bind_ip`, no image health check,
/// the engine-metrics labels, the engine's own HF_HOME (a tmpfs of
/// `kEngineHomeBytes` and `kEngineHomeMode` at the model mount's target),
/// the hub read-only over it and each mount under the hub read-only at its
/// place, json-file logs of 3 x 10m, the backend network, the GPU device request, and an IPC
/// namespace of its own with a /dev/shm of `shm_bytes` (a memory file
/// system in the container's own mount namespace).
json::Value build_engine_container_config(const staging::runtime::EngineLaunchRequest& request,
                                          const std::string& bind_ip, const std::optional<std::string>& network,
                                          std::int64_t shm_bytes);

/// Whether a start error means the host port was taken meanwhile.
bool is_port_conflict_error(std::string_view text);

class DockerEngineRuntime final : public staging::runtime::EngineRuntime {
 public:
  /// Containers claim their GPUs in `gpu_claims`.
  DockerEngineRuntime(docker::DockerClient client, gpu::GpuClaimRegistryPtr gpu_claims)
      : client_(std::move(client)), gpu_claims_(std::move(gpu_claims)) {}

  std::string_view name() const override { return "docker"; }

  /// Creates, claims the GPUs of, starts and health-checks the container.
  /// A failure after creation, or the launch being dropped, removes the
  /// container with its anonymous volumes and releases its GPU claim. A
  /// /dev/shm size that cannot be had is refused before anything is created. GPU ids beyond 32 bits are
  /// refused before anything is created.
  [[nodiscard]] boost::asio::awaitable<staging::runtime::LaunchResult> launch(
      staging::runtime::EngineLaunchRequest request, module::ModuleContextPtr ctx) override;

 private:
  docker::DockerClient client_;
  gpu::GpuClaimRegistryPtr gpu_claims_;
};

}  // namespace mrvn::staging::engine
