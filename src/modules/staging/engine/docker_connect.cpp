/*
 * Reads the Docker endpoint from the environment to build a client, and pings a client, passing
 * any failure through as the expected's error unchanged.
 */
#include "modules/staging/engine/docker_connect.hpp"

namespace mrvn::engine {

std::expected<docker::DockerClient, std::string> connect_docker() {
  auto endpoint = docker::docker_endpoint_from_env();
  // A missing or unreadable endpoint becomes a text error here, before any client exists.
  if (!endpoint) return std::unexpected("docker socket unavailable: " + endpoint.error().to_string());
  return docker::DockerClient(std::move(*endpoint));
}

boost::asio::awaitable<docker::DockerResult<void>> ping_docker(docker::DockerClient client) {
  auto pong = co_await client.ping();
  if (!pong) co_return std::unexpected(std::move(pong.error()));
  co_return docker::DockerResult<void>();
}

}  // namespace mrvn::engine
