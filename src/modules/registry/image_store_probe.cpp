/*
 * Checks that local images live in containerd's image store. Docker's /info must report a
 * containerd snapshotter, and then a containerd socket must connect and list images in the
 * worker's namespace. check_containerd_image_store bounds the Docker request, the containerd steps
 * and the whole run with its own limits. probe_containerd_image_store applies that check to the
 * local daemons and logs each failure at debug level.
 */
#include "modules/registry/image_store_probe.hpp"

#include "containerd/containerd_socket.hpp"
#include "lib/log.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::registry {

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::modules::registry::image_store_probe";

boost::asio::awaitable<std::expected<std::string, std::string>> run_store_check(
    docker::DockerClient client, std::vector<std::string> containerd_sockets, containerd::ContainerdLimits limits) {
  // Docker is asked first, so a daemon without the containerd store fails before any containerd
  // socket is tried.
  auto docker_side = co_await check_docker_uses_containerd_store(client);
  if (!docker_side) co_return std::unexpected(std::move(docker_side.error()));
  auto channel = co_await containerd::connect_containerd_to(std::move(containerd_sockets), limits);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto listed = co_await containerd::list_containerd_images(*channel);
  if (!listed) {
    co_return std::unexpected("containerd namespace " + std::string(containerd::kNamespace) + ": " + listed.error());
  }
  co_return "containerd namespace " + std::string(containerd::kNamespace) + " is readable";
}

}  // namespace

bool driver_status_uses_containerd_snapshotter(const std::vector<std::vector<std::string>>& driver_status) {
  for (const auto& entry : driver_status) {
    for (const std::string& text : entry) {
      // One matching text in any entry is enough; an empty status yields false.
      if (text.starts_with("io.containerd.snapshotter.")) return true;
    }
  }
  return false;
}

boost::asio::awaitable<std::expected<void, std::string>> check_docker_uses_containerd_store(
    docker::DockerClient client) {
  auto info = co_await client.info();
  // A failed /info request is reported the same way as a storage driver that is not containerd.
  if (!info || !driver_status_uses_containerd_snapshotter(info->driver_status)) {
    co_return std::unexpected(std::string(kNoContainerdImageStore));
  }
  co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<std::string, std::string>> check_containerd_image_store(
    docker::DockerClient client, std::vector<std::string> containerd_sockets, ImageStoreCheckLimits limits) {
  // Named rather than temporaries inside the co_await: GCC 12 destroys such
  // temporaries twice.
  docker::DockerClient bounded = client.with_request_timeout(limits.docker);
  // The containerd limits borrow the overall clock only when they have none of their own.
  if (!limits.containerd.clock) limits.containerd.clock = limits.clock;
  boost::asio::awaitable<std::expected<std::string, std::string>> check =
      run_store_check(std::move(bounded), std::move(containerd_sockets), limits.containerd);
  // One timeout covers the Docker request, the connect and the listing together. A daemon that
  // accepts and never answers therefore cannot hold the caller past limits.total; in that case the
  // check is abandoned and reported as timed out.
  auto checked = co_await rt::with_timeout(limits.clock, limits.total, std::move(check));
  if (!checked) co_return std::unexpected(std::string("containerd image store check timed out"));
  std::expected<std::string, std::string> outcome = std::move(*checked);
  co_return outcome;
}

boost::asio::awaitable<std::expected<std::string, std::string>> probe_containerd_image_store(
    docker::DockerConnection docker, ImageStoreCheckLimits limits) {
  // Without a Docker connection, the result is the same error text as a Docker daemon without the
  // containerd store.
  if (!docker) {
    log::debug(kTarget, "containerd image store unavailable", {{"error", kNoContainerdImageStore}});
    co_return std::unexpected(std::string(kNoContainerdImageStore));
  }
  docker::DockerClient client = std::move(*docker);
  // The socket candidates come from find_containerd_socket; trying them is left to the check.
  std::vector<std::string> sockets = containerd::find_containerd_socket();
  auto checked = co_await check_containerd_image_store(std::move(client), std::move(sockets), limits);
  if (!checked) log::debug(kTarget, "containerd image store unavailable", {{"error", checked.error()}});
  co_return checked;
}

}  // namespace mrvn::registry
