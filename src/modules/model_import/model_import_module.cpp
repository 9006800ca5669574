#include "modules/model_import/model_import_module.hpp"

#include <memory>

#include "module/placeholder_module.hpp"

namespace mrvn::model_import {

module::WorkerModulePtr new_model_import_module() {
  return std::make_shared<module::PlaceholderModule>("model_import", kModelImportCommands);
}

}  // namespace mrvn::model_import
