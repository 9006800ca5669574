#include "modules/appcontainer/engine_bind_mount.hpp"

#include "modules/appcontainer/bind_mount.hpp"
#include "module/failure_kind.hpp"

namespace mrvn::appcontainer {

std::optional<staging::launch::StepError> check_engine_bind_mount(const std::string& host_root) {
  const auto resolved = resolve_bind_mount_source(host_root);
  if (resolved) return std::nullopt;
  const auto error = bind_mount_refusal_error(resolved.error());
  staging::launch::StepError refused;
  refused.message = error.text();
  if (error.kind() == module::ModuleError::Kind::Coded) refused.kind_code = static_cast<module::FailureKind>(error.code());
  return refused;
}

}  // namespace mrvn::appcontainer
