// The Docker connection now lives in docker/docker_connect.hpp; these names
// remain for the callers not yet moved to it.
#pragma once

#include "docker/docker_connect.hpp"

namespace mrvn::engine {

using docker::connect_docker;
using docker::ping_docker;

}  // namespace mrvn::engine
