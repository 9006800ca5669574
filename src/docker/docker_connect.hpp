// The worker's Docker client, made with the local defaults, and the probe
// that tells whether the daemon answers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"

namespace mrvn::docker {

inline constexpr std::string_view kDockerReachableDetail = "docker socket reachable";

/// A client for the endpoint named by DOCKER_HOST, else the local socket
/// unix:///var/run/docker.sock. Does not contact the daemon (its first
/// request does). Fails only when the endpoint cannot be used, with the
/// whole text "docker socket unavailable: {client's error}".
[[nodiscard]] std::expected<DockerClient, std::string> connect_docker();

/// What `connect_docker` made: the client, or the whole error text. The
/// composition root makes one per process.
using DockerConnection = std::expected<DockerClient, std::string>;

/// Asks the daemon whether it answers (GET /_ping); the error is the
/// client's own text.
[[nodiscard]] boost::asio::awaitable<DockerResult<void>> ping_docker(DockerClient client);

/// What the probe found: the client (only when the daemon answered its
/// ping) and the detail text.
struct DaemonProbe {
  std::optional<DockerClient> client;
  std::string detail;
};

/// Pings the daemon through `connection` (made by `connect_docker`). Detail:
/// "docker socket reachable"; "docker socket unavailable: {}" or "docker
/// ping failed: {}" with the error.
[[nodiscard]] boost::asio::awaitable<DaemonProbe> probe_docker_daemon(DockerConnection connection);

}  // namespace mrvn::docker
