// How the places a manifest hands out lie to one another: the cache disks
// (writable or read-only), the shared origin's path and the data root
// (under which every app gets `apps/<name>`).
#pragma once

#include <expected>
#include <string>

#include "modules/manifest/manifest.hpp"

namespace mrvn::manifest {

/// Refuses a manifest in which a place that some party may write (a
/// writable cache disk: the app container, apps and engines; the data root:
/// the app container and every app) is, contains or lies inside another
/// place it hands out: a read-only cache disk or the shared origin's path
/// inside a writable cache disk, a cache disk inside the data root, the data
/// root inside a cache disk, two writable cache disks nested. A read-only
/// disk or the origin at the very place of the primary (first writable)
/// cache disk is the primary itself and passes, as the cache resolution
/// treats it. Read-only disks and the origin may nest among themselves.
///
/// The bind policy judges how the places lie: each place is the one tree of
/// a policy (`bind_policy::BindPolicy`), and each other place is judged
/// against it (`bind_policy::find_tree_reach`): as text, where it would be,
/// by the identities on its way from "/" and through the mount table, so
/// that a link, a bind mount of a place elsewhere or a bind mount of one
/// place inside another is seen. The error names both members, their paths
/// and who may write the outer one. A mount table that cannot be read
/// refuses: "manifest places cannot be judged: {the policy's reason}".
/// Blocking.
[[nodiscard]] std::expected<void, std::string> check_manifest_places(const Manifest& manifest);

}  // namespace mrvn::manifest
