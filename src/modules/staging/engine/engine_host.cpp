/*
 * Picks the address at which an engine container's API is reached, using its Docker inspection and
 * preferring the network named by BACKEND_DOCKER_NETWORK; resolve_engine_host fetches the
 * inspection and passes it to engine_host_of.
 */
#include "modules/staging/engine/engine_host.hpp"

#include "lib/env.hpp"

namespace mrvn::staging::engine {

std::optional<std::string> backend_docker_network() { return env::read_env_nonempty("BACKEND_DOCKER_NETWORK"); }

std::string engine_host_of(const docker::ContainerInspect& container,
                           const std::optional<std::string>& backend_network) {
  if (!container.network_settings) return std::string(kLoopbackEngineHost);
  const docker::NetworkSettings& settings = *container.network_settings;
  // Only the named network's entry counts here. If the name matches but its address is empty, the
  // search falls through to the general scan below.
  if (backend_network) {
    for (const auto& [name, endpoint] : settings.networks) {
      if (name == *backend_network && !endpoint.ip_address.empty()) return endpoint.ip_address;
    }
  }
  // Takes the first network in the map's iteration order that has a non-empty address.
  for (const auto& [name, endpoint] : settings.networks) {
    if (!endpoint.ip_address.empty()) return endpoint.ip_address;
  }
  if (!settings.ip_address.empty()) return settings.ip_address;
  return std::string(kLoopbackEngineHost);
}

boost::asio::awaitable<std::string> resolve_engine_host(docker::DockerClient client, std::string container_id) {
  auto inspected = co_await client.inspect_container(std::move(container_id));
  if (!inspected) co_return std::string(kLoopbackEngineHost);
  co_return engine_host_of(*inspected, backend_docker_network());
}

}  // namespace mrvn::staging::engine
