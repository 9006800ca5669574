// The Docker half of the workload census: what every running managed
// engine container runs, so that staging can tell whether a cached model is
// in use.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"

namespace mrvn::staging::engine {

/// One text per running managed container, in the daemon's listing order:
/// its command words joined with single spaces, then, when its
/// configuration has an environment list, one space and the entries joined
/// with single spaces. Fails as a whole on the first problem:
///   "cannot list running containers: {}"
///   "a running managed container has no id"
///   "cannot inspect running container {id}: {}"
///   "running container {id} has no config"
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> census_managed_containers(
    docker::DockerClient client);

/// The census text of one container configuration (see above).
std::string census_text(const docker::ContainerConfig& config);

}  // namespace mrvn::staging::engine
