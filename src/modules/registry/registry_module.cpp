#include "modules/registry/registry_module.hpp"

#include <memory>

#include "module/placeholder_module.hpp"

namespace mrvn::registry {

module::WorkerModulePtr new_registry_module() {
  return std::make_shared<module::PlaceholderModule>("registry", kRegistryCommands);
}

}  // namespace mrvn::registry
