#include "modules/appcontainer/engine_bind_mount.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "module/failure_kind.hpp"
#include "modules/cache/layout.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::appcontainer {

namespace {

boost::asio::awaitable<std::expected<staging::runtime::ModelMount, staging::launch::StepError>> gather_and_check(
    bind_policy::BindPolicySource policy_source, std::string host_root, std::string engine_root) {
  bind_policy::BindPolicy policy = co_await policy_source();
  co_return co_await rt::offload(&check_engine_bind_mount, std::move(host_root), std::move(engine_root),
                                 std::move(policy));
}

staging::launch::StepError step_error(const bind_policy::BindMountRefusal& refusal) {
  const auto error = bind_policy::bind_mount_refusal_error(refusal);
  staging::launch::StepError out;
  out.message = error.text();
  if (error.kind() == module::ModuleError::Kind::Coded) out.kind_code = static_cast<module::FailureKind>(error.code());
  return out;
}

std::string hub_target(std::string_view engine_root) {
  std::string target(engine_root);
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  if (target != "/") target += '/';
  return target + "hub";
}

staging::launch::StepError refused(std::string message) {
  staging::launch::StepError out;
  out.message = std::move(message);
  return out;
}

// Every mount the table shows under the hub, bound read-only at its place
// under the hub's target: a read-only bind is read-only at its top mount
// only, and what is mounted beneath it comes along as it is. Each is the
// hub's as much as the hub itself: root's, and written by no one else.
std::expected<std::vector<staging::runtime::ReadOnlyBind>, staging::launch::StepError> hub_submounts(
    const std::filesystem::path& hub, const std::string& hub_target, const bind_policy::BindPolicy& policy) {
  const auto& table = policy.mounts();
  if (!table) return std::unexpected(refused("refusing to bind-mount " + hub.native() + ": the mount table cannot be read"));
  const std::string prefix = hub.native() + "/";
  std::vector<std::string> points;
  for (const auto& entry : *table) {
    if (entry.mount_point.starts_with(prefix) && entry.mount_point.size() > prefix.size()) {
      points.push_back(entry.mount_point);
    }
  }
  // A parent's text is a prefix of its children's: it sorts first.
  std::ranges::sort(points);
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::vector<staging::runtime::ReadOnlyBind> binds;
  for (const auto& point : points) {
    auto bind = bind_policy::check_bind_mount(point, hub_target + "/" + point.substr(prefix.size()), policy, true,
                                              bind_policy::SourceOwner::Root);
    if (!bind) return std::unexpected(step_error(bind.error()));
    if (bind->source != point) {
      return std::unexpected(refused("refusing to bind-mount " + point + ": the mount under the hub " + hub.native() +
                                     " is not at that path (it resolves to " + bind->source.native() + ")"));
    }
    binds.push_back({bind->source.native(), std::move(bind->target)});
  }
  return binds;
}

}  // namespace

std::expected<staging::runtime::ModelMount, staging::launch::StepError> check_engine_bind_mount(
    const std::string& host_root, const std::string& engine_root, const bind_policy::BindPolicy& policy) {
  auto root = bind_policy::check_bind_mount(host_root, engine_root, policy);
  if (!root) return std::unexpected(step_error(root.error()));
  const std::filesystem::path hub = cache::join_hub_dir(root->source);
  auto bind = bind_policy::check_bind_mount(hub.native(), hub_target(root->target), policy, true,
                                            bind_policy::SourceOwner::Root);
  if (!bind) return std::unexpected(step_error(bind.error()));
  // Bound is what the root holds at "hub" itself: a link there could name
  // any directory the policy allows.
  struct stat st {};
  if (bind->source != hub || ::lstat(hub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    staging::launch::StepError refused;
    refused.message = "refusing to bind-mount " + hub.native() + ": not a directory of the model cache " +
                      root->source.native() + " itself";
    return std::unexpected(std::move(refused));
  }
  auto submounts = hub_submounts(bind->source, bind->target, policy);
  if (!submounts) return std::unexpected(std::move(submounts.error()));
  return staging::runtime::ModelMount{root->source.native(), std::move(root->target), bind->source.native(),
                                      std::move(bind->target), std::move(*submounts)};
}

staging::launch::CheckBindMountFn engine_bind_mount_check(bind_policy::BindPolicySource policy_source) {
  return [policy_source = std::move(policy_source)](std::string host_root, std::string engine_root) {
    return gather_and_check(policy_source, std::move(host_root), std::move(engine_root));
  };
}

}  // namespace mrvn::appcontainer
