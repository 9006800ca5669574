/*
 * Renders a DockerError as the text callers append to their operation names.
 */
#include "docker/docker_error.hpp"

namespace mrvn::docker {

std::string DockerError::to_string() const {
  if (kind_ == Kind::Api) return "Docker responded with status code " + std::to_string(status_) + ": " + message_;
  return message_;
}

}  // namespace mrvn::docker
