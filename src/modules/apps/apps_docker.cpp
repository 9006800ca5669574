/*
 * Opens the Docker client for one apps command and, for a Unix endpoint, fails early when `stat`
 * cannot reach the socket path, so the command gets a readable reason.
 */
#include "modules/apps/apps_docker.hpp"

#include <sys/stat.h>

#include "docker/docker_connect.hpp"
#include "lib/io_error.hpp"

namespace mrvn::apps {

AppsDocker connect_apps_docker(std::optional<std::chrono::milliseconds> request_timeout) {
  auto client = docker::connect_docker();
  if (!client) return std::unexpected(std::move(client.error()));
  const auto& endpoint = client->endpoint();
  if (endpoint.kind == docker::DockerEndpoint::Kind::Unix) {
    struct stat st {};
    if (::stat(endpoint.path.c_str(), &st) != 0) {
      return std::unexpected("docker socket unavailable: " + endpoint.path + ": " +
                             IoError::last_os_error().to_string());
    }
  }
  // With a limit, the client's `with_request_timeout` result is returned; without one, the
  // connected client itself.
  if (request_timeout) return client->with_request_timeout(*request_timeout);
  return *client;
}

}  // namespace mrvn::apps
