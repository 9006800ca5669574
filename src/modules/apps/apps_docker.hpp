// The Docker connection of the apps commands, made anew by each command.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "docker/docker_client.hpp"

namespace mrvn::apps {

/// The client, or the text of the Unavailable error ("docker socket
/// unavailable: …").
using AppsDocker = std::expected<docker::DockerClient, std::string>;

/// `docker::connect_docker`, refused as well when the Unix socket it names
/// does not exist. `request_timeout`: the calls' limit (none: the
/// client's).
AppsDocker connect_apps_docker(std::optional<std::chrono::milliseconds> request_timeout);

}  // namespace mrvn::apps
