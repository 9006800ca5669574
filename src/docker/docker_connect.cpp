/*
 * Builds the worker's client from the environment and checks the daemon with one ping;
 * probe_docker_daemon keeps the client in its DaemonProbe only when that ping succeeded, and
 * otherwise records only the prefixed error text.
 */
#include "docker/docker_connect.hpp"

#include <utility>

namespace mrvn::docker {

std::expected<DockerClient, std::string> connect_docker() {
  auto endpoint = docker_endpoint_from_env();
  if (!endpoint) return std::unexpected("docker socket unavailable: " + endpoint.error().to_string());
  return DockerClient(std::move(*endpoint));
}

boost::asio::awaitable<DockerResult<void>> ping_docker(DockerClient client) {
  auto pong = co_await client.ping();
  if (!pong) co_return std::unexpected(std::move(pong.error()));
  co_return DockerResult<void>();
}

boost::asio::awaitable<DaemonProbe> probe_docker_daemon(DockerConnection connection) {
  DaemonProbe probe;
  auto client = std::move(connection);
  if (!client) {
    // connect_docker's error already reads "docker socket unavailable: {}".
    probe.detail = std::move(client.error());
    co_return probe;
  }
  // The ping takes a copy, which leaves the original free to be moved into the probe when the ping
  // succeeds.
  DockerClient ping_client = *client;
  auto ping = ping_docker(std::move(ping_client));
  auto answered = co_await std::move(ping);
  if (answered) {
    probe.client = std::move(*client);
    probe.detail = kDockerReachableDetail;
  } else {
    probe.detail = "docker ping failed: " + answered.error().to_string();
  }
  co_return probe;
}

}  // namespace mrvn::docker
