#include "modules/selfupdate/selfupdate_module.hpp"

#include <memory>

#include "module/placeholder_module.hpp"

namespace mrvn::selfupdate {

module::WorkerModulePtr new_selfupdate_module() {
  return std::make_shared<module::PlaceholderModule>("selfupdate", kSelfupdateCommands);
}

}  // namespace mrvn::selfupdate
