// The Docker half of the check whether images live in containerd's image
// store (which the LAN registry front serves from).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"

namespace mrvn::registry {

inline constexpr std::string_view kNoContainerdImageStore = "Docker is not using the containerd image store";

/// Whether any text of any `DriverStatus` entry begins with
/// "io.containerd.snapshotter.".
bool driver_status_uses_containerd_snapshotter(const std::vector<std::vector<std::string>>& driver_status);

/// Asks the daemon for its system information (GET /info); fails with
/// kNoContainerdImageStore when the request fails or the storage driver is
/// not a containerd snapshotter.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> check_docker_uses_containerd_store(
    docker::DockerClient client);

}  // namespace mrvn::registry
