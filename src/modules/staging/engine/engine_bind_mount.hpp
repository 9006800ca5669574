// The bind-mount policy as the engine launch's step.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "bind_policy/bind_mount.hpp"
#include "modules/staging/launch/launch_recipe.hpp"

namespace mrvn::staging::engine {

/// The engine's model cache binds when `policy` allows them
/// (`check_bind_mount`): the canonical host root, judged for `engine_root`
/// (the engine's own `HF_HOME`; the root itself is not bound), its "hub"
/// read-only at `{engine_root}/hub`, which must be the root's own
/// directory, not a link (a missing hub is refused as unresolvable), and
/// every mount this namespace's mount table shows under the hub read-only
/// at its place there, each judged the same way and refused, naming it,
/// unless the policy allows it at the path where it is mounted (an
/// unreadable table refuses the launch). The hub and each mount under it
/// must be root's and written by no one else (`SourceOwner::Root`), as the
/// root above them must. Otherwise the refusal's text and, when the storage
/// is at fault, the storage failure kind.
std::expected<runtime::ModelMount, launch::StepError> check_engine_bind_mount(const std::string& host_root,
                                                                              const std::string& engine_root,
                                                                              const bind_policy::BindPolicy& policy);

/// The mount points of `table` strictly under `hub` (canonical), in their
/// normal form, each once, parents before what lies under them.
std::vector<std::filesystem::path> hub_mount_points(const std::filesystem::path& hub,
                                                    const std::vector<bind_policy::MountEntry>& table);

/// The launch's step: one policy from `policy_source` for each launch, then
/// `check_engine_bind_mount`.
launch::CheckBindMountFn engine_bind_mount_check(bind_policy::BindPolicySource policy_source);

}  // namespace mrvn::staging::engine
