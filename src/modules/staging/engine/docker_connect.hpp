// The Docker client of the worker, made with the local defaults.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"

namespace mrvn::engine {

/// A client for the endpoint named by DOCKER_HOST, else the local socket
/// unix:///var/run/docker.sock. Does not contact the daemon (its first
/// request does). Fails only when the endpoint cannot be used, with the
/// whole text "docker socket unavailable: {client's error}".
[[nodiscard]] std::expected<docker::DockerClient, std::string> connect_docker();

/// Asks the daemon whether it answers (GET /_ping); the error is the
/// client's own text.
[[nodiscard]] boost::asio::awaitable<docker::DockerResult<void>> ping_docker(docker::DockerClient client);

}  // namespace mrvn::engine
