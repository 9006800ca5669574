#include "modules/appcontainer/appcontainer_module.hpp"

#include <memory>

#include "module/placeholder_module.hpp"

namespace mrvn::appcontainer {

module::WorkerModulePtr new_appcontainer_module() {
  return std::make_shared<module::PlaceholderModule>("appcontainer", kAppcontainerCommands);
}

}  // namespace mrvn::appcontainer
