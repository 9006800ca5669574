#include "modules/apps/apps_module.hpp"

#include <memory>

#include "module/placeholder_module.hpp"

namespace mrvn::apps {

module::WorkerModulePtr new_apps_module() {
  return std::make_shared<module::PlaceholderModule>("apps", kAppsCommands);
}

}  // namespace mrvn::apps
