// Rebuilding the engine metrics registry from the labels of the engine
// containers that run when a controller session starts (Docker runtime).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"
#include "engine_metrics/engine_metrics_registry.hpp"

namespace mrvn::staging::engine {

/// The labels a Docker engine launch puts on its container.
inline constexpr std::string_view kEngineMetricsEngineLabel = "com.gpu-morvane.engine-metrics.engine";
inline constexpr std::string_view kEngineMetricsImageLabel = "com.gpu-morvane.engine-metrics.image";
inline constexpr std::string_view kEngineMetricsGpuIdsLabel = "com.gpu-morvane.engine-metrics.gpu-ids";
inline constexpr std::string_view kEngineMetricsPortLabel = "com.gpu-morvane.engine-metrics.port";

/// The registry entry a container's labels describe, with `engine_host`:
/// none unless all four labels are present, the port reads as an unsigned
/// 16-bit number, every non-empty piece of the comma-separated GPU ids
/// (trimmed) reads as an unsigned 32-bit number, and the engine and image
/// give a known metrics dialect.
std::optional<engine_metrics::EngineMetricsEntry> engine_metrics_entry_of(
    const std::string& container_id, const std::map<std::string, std::string>& labels, std::string engine_host);

/// For each running container whose labels describe an entry, resolves its
/// engine host (by inspection; "127.0.0.1" when that fails), then replaces
/// the entries of `registry` with them. For the "docker" engine runtime
/// only: the caller decides.
[[nodiscard]] boost::asio::awaitable<void> recover_engine_metrics_targets(
    engine_metrics::EngineMetricsRegistryPtr registry, docker::DockerClient client,
    std::vector<docker::ContainerSummary> running);

/// The same after listing the running containers itself; a failed listing
/// leaves the registry as it is.
[[nodiscard]] boost::asio::awaitable<void> recover_engine_metrics_targets(
    engine_metrics::EngineMetricsRegistryPtr registry, docker::DockerClient client);

}  // namespace mrvn::staging::engine
