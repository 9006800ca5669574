#include "modules/model_transfer/model_transfer_module.hpp"

#include <memory>

#include "module/placeholder_module.hpp"

namespace mrvn::model_transfer {

module::WorkerModulePtr new_model_transfer_module() {
  return std::make_shared<module::PlaceholderModule>("model_transfer", kModelTransferCommands);
}

}  // namespace mrvn::model_transfer
