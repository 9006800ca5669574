#include "module/worker_module.hpp"

namespace mrvn::module {

std::string ModuleError::to_string() const {
  switch (kind_) {
    case Kind::Unavailable: return "capability unavailable: " + text_;
    case Kind::BadPayload: return "bad payload: " + text_;
    case Kind::Failed:
    case Kind::Coded: return text_;
  }
  return text_;
}

ModuleContextPtr share_module_context(const ModuleContext& ctx) { return std::make_shared<const ModuleContext>(ctx); }

}  // namespace mrvn::module
