// The address at which an engine container's API is reached.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"

namespace mrvn::staging::engine {

inline constexpr std::string_view kLoopbackEngineHost = "127.0.0.1";

/// BACKEND_DOCKER_NETWORK when it is set, valid UTF-8 and not empty.
std::optional<std::string> backend_docker_network();

/// The engine host of an inspected container: on the backend network when
/// it is named and the container has an address there; else the first of
/// its networks (in the daemon's order) with an address; else its
/// top-level address; else "127.0.0.1" (also without network settings, as
/// in the host's network namespace).
std::string engine_host_of(const docker::ContainerInspect& container,
                           const std::optional<std::string>& backend_network);

/// Inspects the container and applies `engine_host_of` with the current
/// BACKEND_DOCKER_NETWORK. Never fails: a failed inspection gives
/// "127.0.0.1".
[[nodiscard]] boost::asio::awaitable<std::string> resolve_engine_host(docker::DockerClient client,
                                                                      std::string container_id);

}  // namespace mrvn::staging::engine
