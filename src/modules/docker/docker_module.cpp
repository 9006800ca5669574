#include "modules/docker/docker_module.hpp"

#include <memory>

#include "module/placeholder_module.hpp"

namespace mrvn::docker_control {

module::WorkerModulePtr new_docker_module() {
  return std::make_shared<module::PlaceholderModule>("docker", kDockerCommands);
}

}  // namespace mrvn::docker_control
