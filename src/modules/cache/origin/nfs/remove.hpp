// Removing names and whole trees from the NFS origin, and a repository with
// its ownership marker.
#pragma once

#include <string>

#include "modules/cache/origin/nfs/calls.hpp"

namespace mrvn::cache::origin::nfs {

/// Removes `name` in `dir` whatever it is (nothing, a file, a link, a
/// directory tree), children first. Absent names count as removed.
Async<void> remove_nfs_tree(NfsOriginSession& session, FileHandle dir, std::string name);
/// `remove_nfs_tree` as a separately allocated step.
Async<void> box_remove_nfs_tree(NfsOriginSession& session, FileHandle dir, std::string name);

/// Removes hub/{repo dir} and its ".mrvn.lock" marker; whether the
/// repository directory existed. Opens and closes its own session.
Async<bool> remove_nfs_origin_repo(NfsOriginConfig config, rt::ClockPtr clock, std::string repo_id);

}  // namespace mrvn::cache::origin::nfs
