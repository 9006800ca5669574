// Rebuilding the engine route table from the engine containers that run
// when a controller session starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"
#include "gateway/engine_route_table.hpp"

namespace mrvn::staging::engine {

/// One route found on a running container.
struct RecoveredRoute {
  std::uint16_t port = 0;
  gateway::EngineRoute route;
  /// The binding's host address ("0.0.0.0" for all interfaces).
  std::string host_ip;

  friend bool operator==(const RecoveredRoute&, const RecoveredRoute&) = default;
};

/// The routes of one inspected container: one per published port binding
/// whose host port is a port number, to `engine_host`.
std::vector<RecoveredRoute> routes_of(const docker::ContainerInspect& container, const std::string& engine_host);

/// The running containers, for the recoveries below; none (logged at debug
/// level) when the daemon cannot list them.
[[nodiscard]] boost::asio::awaitable<std::optional<std::vector<docker::ContainerSummary>>> list_running_containers(
    docker::DockerClient client);

/// Inspects every running container with a managed engine name for its
/// engine host and published ports (a container whose inspection fails is
/// left out), then empties `table` and enters one route per binding. A poisoned table leaves the table as it is. A binding
/// published on 0.0.0.0 is entered and logged as a warning.
boost::asio::awaitable<void> recover_engine_routes(gateway::EngineRouteTablePtr table, docker::DockerClient client,
                                                   std::vector<docker::ContainerSummary> running);

/// The same after listing the running containers itself; a failed listing
/// leaves the table as it is.
boost::asio::awaitable<void> recover_engine_routes(gateway::EngineRouteTablePtr table, docker::DockerClient client);

}  // namespace mrvn::staging::engine
