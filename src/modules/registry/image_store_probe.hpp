// The check whether images live in containerd's image store (which the LAN
// registry front serves from): the Docker daemon must use a containerd
// snapshotter and containerd must answer in the namespace "moby".
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "containerd/containerd_client.hpp"
#include "docker/docker_connect.hpp"
#include "lib/required.hpp"

namespace mrvn::registry {

inline constexpr std::string_view kNoContainerdImageStore = "Docker is not using the containerd image store";

/// Limits of one store check. Every step is bounded, and so is the whole,
/// so that a daemon that accepts and never answers cannot stall the caller
/// (the session start awaits the check before registering).
struct ImageStoreCheckLimits {
  /// The Docker /info request.
  std::chrono::milliseconds docker{std::chrono::seconds(10)};
  containerd::ContainerdLimits containerd{.connect = std::chrono::seconds(5), .call = std::chrono::seconds(10)};
  /// The whole check.
  std::chrono::milliseconds total{std::chrono::seconds(20)};
  /// The clock of these limits, also the containerd connect limit's unless
  /// that has its own.
  Required<rt::Clock> clock;
};

/// Whether any text of any `DriverStatus` entry begins with
/// "io.containerd.snapshotter.".
bool driver_status_uses_containerd_snapshotter(const std::vector<std::vector<std::string>>& driver_status);

/// Asks the daemon for its system information (GET /info); fails with
/// kNoContainerdImageStore when the request fails or the storage driver is
/// not a containerd snapshotter.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> check_docker_uses_containerd_store(
    docker::DockerClient client);

/// The store check against the given daemon and containerd socket
/// candidates: "containerd namespace moby is readable", or kNoContainerdImageStore,
/// the connection failure of `connect_containerd` ("containerd socket not
/// found", "containerd socket unavailable ({})"), "containerd namespace
/// moby: {}" around the failure of Images/List, or "containerd image store
/// check timed out" past `limits.total`.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> check_containerd_image_store(
    docker::DockerClient client, std::vector<std::string> containerd_sockets, ImageStoreCheckLimits limits);

/// The store check against the local daemons: Docker through `docker` (made
/// by `docker::connect_docker`), containerd from `find_containerd_socket`. Run once per
/// controller session; only whether it succeeds is used there.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> probe_containerd_image_store(
    docker::DockerConnection docker, ImageStoreCheckLimits limits);

}  // namespace mrvn::registry
