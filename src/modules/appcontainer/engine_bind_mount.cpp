#include "modules/appcontainer/engine_bind_mount.hpp"

#include "modules/appcontainer/bind_mount.hpp"
#include "module/failure_kind.hpp"

namespace mrvn::appcontainer {

std::expected<staging::runtime::ModelMount, staging::launch::StepError> check_engine_bind_mount(
    const std::string& host_root, const std::string& engine_root) {
  auto bind = check_bind_mount(host_root, engine_root);
  if (bind) return staging::runtime::ModelMount{bind->source.native(), std::move(bind->target)};
  const auto error = bind_mount_refusal_error(bind.error());
  staging::launch::StepError refused;
  refused.message = error.text();
  if (error.kind() == module::ModuleError::Kind::Coded) refused.kind_code = static_cast<module::FailureKind>(error.code());
  return std::unexpected(std::move(refused));
}

}  // namespace mrvn::appcontainer
