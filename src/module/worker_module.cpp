/*
 * Implements the error helpers of the module contract: turning a failure kind into a plain or
 * coded error, the display form of each error kind, and a shared copy of a context.
 */
#include "module/worker_module.hpp"

#include "module/failure_kind.hpp"

namespace mrvn::module {

ModuleError failure_with_kind(std::string text, std::optional<FailureKind> kind) {
  // A missing kind and FailureKind::None both give a Failed error, so None never becomes a coded
  // error.
  if (!kind || *kind == FailureKind::None) return ModuleError::failed(std::move(text));
  return ModuleError::coded(std::move(text), failure_code(*kind));
}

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
