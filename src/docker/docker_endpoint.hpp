// Where the Docker daemon listens: DOCKER_HOST or the local socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "docker/docker_error.hpp"

namespace mrvn::docker {

inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

struct DockerEndpoint {
  enum class Kind : std::uint8_t { Unix, Tcp };
  Kind kind = Kind::Unix;
  /// Socket path (Unix).
  std::string path;
  /// Host name or address and port (Tcp).
  std::string host;
  std::uint16_t port = 0;

  /// "unix:///var/run/docker.sock" or "tcp://host:port".
  std::string to_string() const;
  friend bool operator==(const DockerEndpoint&, const DockerEndpoint&) = default;
};

/// Reads a DOCKER_HOST value: "unix://{absolute path}", "tcp://{host}:{port}"
/// (also "http://"; "[v6]" hosts; port 2375 when left out). Other schemes,
/// an empty path or host and a bad port fail with a Config error.
[[nodiscard]] DockerResult<DockerEndpoint> parse_docker_host(std::string_view text);

/// DOCKER_HOST when it is set (valid UTF-8, not empty), else the local
/// socket unix:///var/run/docker.sock.
[[nodiscard]] DockerResult<DockerEndpoint> docker_endpoint_from_env();

}  // namespace mrvn::docker
