// One Docker image pull, read to its end: the pull arguments of a reference,
// optional registry credentials, and each progress item handed to the caller.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"

namespace mrvn::registry {

/// Sees every progress item that carries no error.
using PullItemFn = std::function<void(const docker::PullProgress&)>;

/// Pulls `reference` (split with `split_image_pull_reference`; no other
/// create option). The first error item or stream failure ends it with
/// "pull {reference}: {error}".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> pull_docker_image(
    docker::DockerClient client, std::string reference, std::optional<docker::RegistryAuth> auth,
    PullItemFn on_item = {});

}  // namespace mrvn::registry
