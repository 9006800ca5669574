#include "modules/registry/image_store_probe.hpp"

namespace mrvn::registry {

bool driver_status_uses_containerd_snapshotter(const std::vector<std::vector<std::string>>& driver_status) {
  for (const auto& entry : driver_status) {
    for (const std::string& text : entry) {
      if (text.starts_with("io.containerd.snapshotter.")) return true;
    }
  }
  return false;
}

boost::asio::awaitable<std::expected<void, std::string>> check_docker_uses_containerd_store(
    docker::DockerClient client) {
  auto info = co_await client.info();
  if (!info || !driver_status_uses_containerd_snapshotter(info->driver_status)) {
    co_return std::unexpected(std::string(kNoContainerdImageStore));
  }
  co_return std::expected<void, std::string>();
}

}  // namespace mrvn::registry
