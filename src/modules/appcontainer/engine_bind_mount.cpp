#include "modules/appcontainer/engine_bind_mount.hpp"

#include "module/failure_kind.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::appcontainer {

namespace {

boost::asio::awaitable<std::expected<staging::runtime::ModelMount, staging::launch::StepError>> gather_and_check(
    DeniedTreesSource denied, std::string host_root, std::string engine_root) {
  DeniedTrees trees = co_await denied();
  co_return co_await rt::offload(&check_engine_bind_mount, std::move(host_root), std::move(engine_root),
                                 std::move(trees));
}

}  // namespace

std::expected<staging::runtime::ModelMount, staging::launch::StepError> check_engine_bind_mount(
    const std::string& host_root, const std::string& engine_root, const DeniedTrees& denied) {
  auto bind = check_bind_mount(host_root, engine_root, denied);
  if (bind) return staging::runtime::ModelMount{bind->source.native(), std::move(bind->target)};
  const auto error = bind_mount_refusal_error(bind.error());
  staging::launch::StepError refused;
  refused.message = error.text();
  if (error.kind() == module::ModuleError::Kind::Coded) refused.kind_code = static_cast<module::FailureKind>(error.code());
  return std::unexpected(std::move(refused));
}

staging::launch::CheckBindMountFn engine_bind_mount_check(DeniedTreesSource denied) {
  return [denied = std::move(denied)](std::string host_root, std::string engine_root) {
    return gather_and_check(denied, std::move(host_root), std::move(engine_root));
  };
}

}  // namespace mrvn::appcontainer
