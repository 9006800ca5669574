/*
 * Turns the bind-mount policy into the model mount an engine launch uses. The host cache root is
 * judged first; its own "hub" directory is then judged as a read-only bind at `{target}/hub` and
 * must be that very directory, not a link. Each mount the table shows under the hub is then judged
 * and bound read-only at its matching place. `engine_bind_mount_check` wraps all this as the
 * launch's asynchronous step: it fetches one policy, then runs the filesystem checks on the
 * blocking pool.
 */
#include "modules/staging/engine/engine_bind_mount.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "lib/paths.hpp"
#include "module/failure_kind.hpp"
#include "modules/cache/layout.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging::engine {

namespace fs = std::filesystem;

namespace {

// Only the policy fetch runs on the coroutine; the check calls lstat and resolves paths, so it is
// offloaded.
boost::asio::awaitable<std::expected<runtime::ModelMount, launch::StepError>> gather_and_check(
    bind_policy::BindPolicySource policy_source, std::string host_root, std::string engine_root) {
  bind_policy::BindPolicy policy = co_await policy_source();
  co_return co_await rt::offload(&check_engine_bind_mount, std::move(host_root), std::move(engine_root),
                                 std::move(policy));
}

launch::StepError refused(std::string message) {
  launch::StepError out;
  out.message = std::move(message);
  return out;
}

// The refusal's text is kept; a refusal caused by storage additionally takes the storage failure
// kind.
launch::StepError step_error(const bind_policy::BindMountRefusal& refusal) {
  launch::StepError out = refused(bind_policy::describe_bind_mount_refusal(refusal));
  if (refusal.storage_fault()) out.kind_code = module::FailureKind::Storage;
  return out;
}

// Trailing slashes are dropped first: "/data/" and "/data" give "/data/hub", and "/" or "///" give
// "/hub".
std::string hub_target(std::string_view engine_root) {
  std::string target(engine_root);
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  if (target != "/") target += '/';
  return target + "hub";
}

// Every mount the table shows under the hub, bound read-only at its place
// under the hub's target: a read-only bind is read-only at its top mount
// only, and what is mounted beneath it comes along as it is. Each is the
// hub's as much as the hub itself: root's, and written by no one else.
std::expected<std::vector<runtime::ReadOnlyBind>, launch::StepError> hub_submounts(
    const fs::path& hub, const std::string& hub_target, const bind_policy::BindPolicy& policy) {
  const auto& table = policy.mounts();
  // Without the table, mounts under the hub cannot be ruled out, so the launch is refused rather
  // than binding the hub alone.
  if (!table) return std::unexpected(refused("refusing to bind-mount " + hub.native() + ": the mount table cannot be read"));
  std::vector<runtime::ReadOnlyBind> binds;
  for (const fs::path& point : hub_mount_points(hub, *table)) {
    // Example: hub "/cache/hub" and point "/cache/hub/models/a" give "models/a", so the target
    // becomes "{hub target}/models/a".
    const fs::path inside = point.lexically_relative(hub);
    auto bind = bind_policy::check_bind_mount(point.native(), hub_target + "/" + inside.native(), policy, true,
                                              bind_policy::SourceOwner::Root);
    if (!bind) return std::unexpected(step_error(bind.error()));
    // The policy resolved the mount point to another path, so what the engine would see there is
    // not the mount itself.
    if (bind->source != point) {
      return std::unexpected(refused("refusing to bind-mount " + point.native() + ": the mount under the hub " +
                                     hub.native() + " is not at that path (it resolves to " + bind->source.native() +
                                     ")"));
    }
    binds.push_back({bind->source.native(), std::move(bind->target)});
  }
  return binds;
}

}  // namespace

std::vector<fs::path> hub_mount_points(const fs::path& hub, const std::vector<bind_policy::MountEntry>& table) {
  std::vector<fs::path> points;
  for (const auto& entry : table) {
    // Normalized first so that differently spelled entries compare and deduplicate equal.
    fs::path point = paths::normal_form(entry.mount_point);
    // The hub's own mount is left out; it is already bound.
    if (paths::at_or_under(point, hub) && !paths::same_place(point, hub)) points.push_back(std::move(point));
  }
  // A parent's components are a prefix of its children's: it sorts first.
  std::ranges::sort(points);
  // The same point listed twice, as with stacked mounts, is bound once.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

std::expected<runtime::ModelMount, launch::StepError> check_engine_bind_mount(const std::string& host_root,
                                                                              const std::string& engine_root,
                                                                              const bind_policy::BindPolicy& policy) {
  // The root is judged but never bound; only its target feeds the hub's target.
  auto root = bind_policy::check_bind_mount(host_root, engine_root, policy);
  if (!root) return std::unexpected(step_error(root.error()));
  // Built from the canonical root, so the identity check below compares resolved paths.
  const fs::path hub = cache::join_hub_dir(root->source);
  auto bind = bind_policy::check_bind_mount(hub.native(), hub_target(root->target), policy, true,
                                            bind_policy::SourceOwner::Root);
  if (!bind) return std::unexpected(step_error(bind.error()));
  // Bound is what the root holds at "hub" itself: a link there could name
  // any directory the policy allows.
  struct stat st {};
  // lstat does not follow links, so a symlink named "hub" fails S_ISDIR even when it points at a
  // directory.
  if (bind->source != hub || ::lstat(hub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(refused("refusing to bind-mount " + hub.native() + ": not a directory of the model cache " +
                                   root->source.native() + " itself"));
  }
  // The submounts are checked against the resolved hub and its target, never the caller's
  // spelling.
  auto submounts = hub_submounts(bind->source, bind->target, policy);
  if (!submounts) return std::unexpected(std::move(submounts.error()));
  return runtime::ModelMount{root->source.native(), std::move(root->target), bind->source.native(),
                             std::move(bind->target), std::move(*submounts)};
}

// The lambda holds its own copy of the source, and each call fetches a fresh policy.
launch::CheckBindMountFn engine_bind_mount_check(bind_policy::BindPolicySource policy_source) {
  return [policy_source = std::move(policy_source)](std::string host_root, std::string engine_root) {
    return gather_and_check(policy_source, std::move(host_root), std::move(engine_root));
  };
}

}  // namespace mrvn::staging::engine
