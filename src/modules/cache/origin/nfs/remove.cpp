/*
 * Removes names and whole trees on the NFS origin by looking each name up, recursing into
 * directories through a boxed step, and removing children before their parent. Repository removal
 * opens its own session and finds "hub" under the root. It then removes the repository directory
 * tree and afterwards its ".mrvn.lock" marker. The session is closed whether or not the removal
 * succeeded.
 */
#include "modules/cache/origin/nfs/remove.hpp"

#include <utility>

#include "modules/cache/layout.hpp"

namespace mrvn::cache::origin::nfs {

// Recursive calls in remove_nfs_tree go through this wrapper, so each directory level runs as its
// own coroutine that the parent awaits.
Async<void> box_remove_nfs_tree(NfsOriginSession& session, FileHandle dir, std::string name) {
  return remove_nfs_tree(session, std::move(dir), std::move(name));
}

Async<void> remove_nfs_tree(NfsOriginSession& session, FileHandle dir, std::string name) {
  auto found = co_await call_nfs_lookup(session, dir, name);
  if (!found) co_return std::unexpected(found.error());
  // A name that is not found counts as success, so removing an absent tree, or the same tree
  // twice, succeeds.
  if (!*found) co_return std::expected<void, std::string>();
  // A reply without attributes is treated as a non-directory and removed with REMOVE.
  const bool is_dir = (*found)->attributes && (*found)->attributes->type == FileType::Dir;
  if (!is_dir) co_return co_await call_nfs_remove(session, std::move(dir), std::move(name));
  const FileHandle listed_dir = (*found)->handle;
  auto entries = co_await list_nfs_dir(session, listed_dir);
  if (!entries) co_return std::unexpected(entries.error());
  for (auto& entry : *entries) {
    std::expected<void, std::string> removed;
    if (entry.kind == FileType::Dir) {
      removed = co_await box_remove_nfs_tree(session, listed_dir, std::move(entry.name));
    } else {
      removed = co_await call_nfs_remove(session, listed_dir, std::move(entry.name));
    }
    // The first failing child stops the walk: the directory itself is not removed, and children
    // already removed stay removed.
    if (!removed) co_return removed;
  }
  co_return co_await call_nfs_rmdir(session, std::move(dir), std::move(name));
}

namespace {

Async<bool> remove_repo_in(NfsOriginSession& session, const std::string& repo_id) {
  auto hub = co_await lookup_nfs_entry(session, session.root_handle, "hub");
  if (!hub) co_return std::unexpected(hub.error());
  if (!*hub) co_return false;
  const std::string dir_name = format_repo_dir_name(repo_id);
  auto found = co_await call_nfs_lookup(session, **hub, dir_name);
  if (!found) co_return std::unexpected(found.error());
  // Existence is recorded before the removal, because a lookup afterwards would always report the
  // name absent.
  const bool existed = found->has_value();
  auto removed = co_await box_remove_nfs_tree(session, **hub, dir_name);
  if (!removed) co_return std::unexpected(removed.error());
  // The marker is removed whether or not the directory existed, and any error from that call is
  // returned instead of the result.
  auto marker = co_await call_nfs_remove(session, **hub, dir_name + ".mrvn.lock");
  if (!marker) co_return std::unexpected(marker.error());
  co_return existed;
}

}  // namespace

Async<bool> remove_nfs_origin_repo(NfsOriginConfig config, rt::ClockPtr clock, std::string repo_id) {
  auto session = co_await open_nfs_origin(config, clock);
  if (!session) co_return std::unexpected(session.error());
  auto result = co_await remove_repo_in(*session, repo_id);
  // The session is closed even when remove_repo_in failed; its result, error or not, is returned
  // after the close.
  co_await close_nfs_origin(std::move(*session));
  co_return result;
}

}  // namespace mrvn::cache::origin::nfs
