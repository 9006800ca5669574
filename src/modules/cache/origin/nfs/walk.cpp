/*
 * Walks a repository on the NFS origin in two ways. `resolve_nfs_snapshot_path` resolves a path
 * one component at a time over a stack of directory handles. It pops that stack on "..", pushes
 * onto it on each directory, and turns each relative link met into its target's components
 * followed by the rest of the path. `walk_nfs_snapshot_files` lists a snapshot recursively and
 * resolves each link through that resolver, sharing one `NfsDirLookups` cache across the walk.
 * `walk_nfs_repo_tree` records directories, files and link targets without following links. It
 * refuses links whose targets leave the repository, as judged by `link_target_stays_inside`.
 */
#include "modules/cache/origin/nfs/walk.hpp"

#include <deque>
#include <utility>

#include "lib/text.hpp"

namespace mrvn::cache::origin::nfs {

namespace {

// Paths are relative to the walk's start: an empty prefix gives "b", and prefix "a" with name "b"
// gives "a/b".
std::string join_path(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// Splits on every "/", keeping empty parts. "a//b/" gives "a", "", "b", "", and "" gives one empty
// part. Callers skip empty parts as they would ".".
std::vector<std::string> split_target(std::string_view target) {
  std::vector<std::string> out;
  for (;;) {
    const auto slash = target.find('/');
    out.emplace_back(target.substr(0, slash));
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

// Counting is purely textual. Link "a/b/l" starts at depth 2, so target "../../x" goes 1, 0, then
// up to 1 and is accepted, while "../../../x" reaches -1 and is refused.
bool link_target_stays_inside(std::string_view link_path, std::string_view target) {
  // Empty or absolute targets are always refused.
  if (target.empty() || target.front() == '/') return false;
  // Depth of the link's own directory below the repository directory.
  long depth = 0;
  for (char c : link_path) depth += c == '/' ? 1 : 0;
  for (const auto& component : split_target(target)) {
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// Upper-case hex digits are rejected.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> check_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    std::string shown;
    // A NUL byte is written as the two characters "\0", so the name can be shown in the error
    // text.
    for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return "nfs origin: server returned an unusable entry name \"" + text::to_valid_utf8(shown) + "\"";
  }
  return std::nullopt;
}

// Recursion from `follow_nfs_link` goes through this wrapper, so each link hop runs as its own
// coroutine.
Async<std::optional<ResolvedObject>> box_nfs_snapshot_walk(NfsOriginSession& session, std::vector<FileHandle> stack,
                                                           FileHandle start, std::vector<std::string> components,
                                                           std::uint32_t hops, NfsDirLookups* lookups) {
  return resolve_nfs_snapshot_path(session, std::move(stack), std::move(start), std::move(components), hops, lookups);
}

namespace {

/// Follows the link `link` met in the directory on top of `stack`, with the
/// components still to resolve after it.
Async<std::optional<ResolvedObject>> follow_nfs_link(NfsOriginSession& session, std::vector<FileHandle>& stack,
                                                     FileHandle link, std::vector<std::string> rest,
                                                     std::uint32_t hops, NfsDirLookups* lookups) {
  auto target = co_await call_nfs_readlink(session, std::move(link));
  if (!target) co_return std::unexpected(target.error());
  const std::string decoded = text::to_valid_utf8(*target);
  // Absolute targets are refused, because the walk may only climb inside the stack whose bottom is
  // the repository.
  if (!decoded.empty() && decoded.front() == '/') {
    co_return std::unexpected(std::string("nfs origin: absolute symlink target refused"));
  }
  // The target's components come first, then the ones left after the link. For example, target
  // "../blobs/x" with rest "y" gives "..", "blobs", "x", "y".
  std::vector<std::string> next = split_target(decoded);
  for (auto& c : rest) next.push_back(std::move(c));
  if (stack.empty()) co_return std::unexpected(std::string("nfs origin: empty walk stack"));
  // The link was never pushed, so the stack's top is the directory that holds it, and relative
  // targets resolve from there.
  FileHandle from = stack.back();
  // The walk goes on over a copy, so the caller's stack stays as it was.
  std::vector<FileHandle> copy = stack;
  co_return co_await box_nfs_snapshot_walk(session, std::move(copy), std::move(from), std::move(next), hops + 1,
                                           lookups);
}

}  // namespace

Async<std::optional<ResolvedObject>> resolve_nfs_snapshot_path(NfsOriginSession& session,
                                                               std::vector<FileHandle> stack, FileHandle start,
                                                               std::vector<std::string> components,
                                                               std::uint32_t hops, NfsDirLookups* lookups) {
  using Result = std::optional<ResolvedObject>;
  // Each followed link adds one hop: starting at 0, the ninth link in a chain fails once hops
  // reaches 9.
  if (hops > kMaxLinkHops) co_return std::unexpected(std::string("nfs origin: symlink chain too deep"));
  // `follow_nfs_link` passes the stack's top as `start`, and this test keeps it from being pushed
  // twice.
  if (stack.empty() || stack.back() != start) stack.push_back(start);
  std::deque<std::string> rest(std::make_move_iterator(components.begin()), std::make_move_iterator(components.end()));
  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // The bottom of the stack is the repository directory, so ".." may pop only while at least
      // two handles remain.
      if (stack.size() < 2) co_return std::unexpected(std::string("nfs origin: symlink escapes the repository"));
      stack.pop_back();
      continue;
    }
    if (stack.empty()) co_return std::unexpected(std::string("nfs origin: empty walk stack"));
    if (name.find('\0') != std::string::npos) co_return std::unexpected(std::string("nfs origin: path component holds NUL"));
    // Only directories are stored in the cache (see below), so a hit can always be pushed and
    // walked through.
    if (lookups != nullptr) {
      auto known = lookups->found.find(std::pair(stack.back(), name));
      if (known != lookups->found.end()) {
        stack.push_back(known->second);
        continue;
      }
    }
    auto found = co_await call_nfs_lookup(session, stack.back(), name);
    if (!found) co_return std::unexpected(found.error());
    // A missing component makes the whole path absent, not an error.
    if (!*found) co_return Result();
    FileHandle handle = std::move((*found)->handle);
    Attributes attributes;
    if ((*found)->attributes) {
      attributes = *(*found)->attributes;
    } else {
      auto fetched = co_await call_nfs_getattr(session, handle);
      if (!fetched) co_return std::unexpected(fetched.error());
      attributes = *fetched;
    }
    // Directories are cached under (parent handle, name) before the handle moves onto the stack.
    if (attributes.type == FileType::Dir) {
      if (lookups != nullptr) lookups->found.emplace(std::pair(stack.back(), std::move(name)), handle);
      stack.push_back(std::move(handle));
      continue;
    }
    // The rest of the path is resolved from the link's target, and that result is this call's
    // result.
    if (attributes.type == FileType::Lnk) {
      std::vector<std::string> remaining(std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
      co_return co_await follow_nfs_link(session, stack, std::move(handle), std::move(remaining), hops, lookups);
    }
    // A non-directory with components still to follow means the path does not exist.
    if (!rest.empty()) co_return Result();
    co_return Result(ResolvedObject{std::move(handle), attributes});
  }
  // Reached when the components run out on a directory, or when there were none: both give absent.
  co_return Result();
}

Async<void> walk_nfs_snapshot_files(NfsOriginSession& session, std::vector<FileHandle> stack, std::string prefix,
                                    std::vector<NfsSnapshotFile>& out, std::uint32_t depth, NfsDirLookups* lookups) {
  if (depth > kMaxWalkDepth) co_return std::unexpected(std::string("nfs origin: snapshot tree too deep"));
  // A top-level call with no cache uses `own`, and the same pointer is passed down, so the cache
  // lasts one whole walk.
  NfsDirLookups own;
  if (lookups == nullptr) lookups = &own;
  if (stack.empty()) co_return std::unexpected(std::string("nfs origin: empty snapshot walk stack"));
  auto entries = co_await list_nfs_dir(session, stack.back());
  if (!entries) co_return std::unexpected(entries.error());
  for (auto& entry : *entries) {
    // One unusable name fails the whole walk, even if other entries are fine.
    if (auto bad = check_entry_name(entry.name)) co_return std::unexpected(*bad);
    std::string path = join_path(prefix, entry.name);
    switch (entry.kind) {
      case FileType::Dir: {
        // A directory listed without a handle is skipped silently, with none of its files listed.
        if (!entry.handle) break;
        // The child gets the full stack, so links below it can climb back up with ".." as far as
        // the repository directory.
        std::vector<FileHandle> child = stack;
        child.push_back(*entry.handle);
        auto walked =
            co_await walk_nfs_snapshot_files(session, std::move(child), std::move(path), out, depth + 1, lookups);
        if (!walked) co_return std::unexpected(walked.error());
        break;
      }
      case FileType::Reg: out.push_back(NfsSnapshotFile{std::move(path), entry.size}); break;
      case FileType::Lnk: {
        std::expected<std::optional<ResolvedObject>, std::string> resolved;
        // `follow_nfs_link` gets a copy of the stack and no further components, so the result is
        // whatever the link's target resolves to.
        if (entry.handle) {
          // READDIRPLUS already named the link: read it without a LOOKUP.
          std::vector<FileHandle> copy = stack;
          std::vector<std::string> none;
          resolved = co_await follow_nfs_link(session, copy, std::move(*entry.handle), std::move(none), 0, lookups);
        } else {
          std::vector<FileHandle> copy = stack;
          FileHandle here = stack.back();
          std::vector<std::string> components;
          components.push_back(entry.name);
          resolved = co_await box_nfs_snapshot_walk(session, std::move(copy), std::move(here), std::move(components), 0,
                                                    lookups);
        }
        if (!resolved) co_return std::unexpected(resolved.error());
        // A link is listed under its own path with its target's size, but only when it ends at a
        // regular file. Links to directories or missing targets are dropped.
        if (*resolved && (*resolved)->attributes.type == FileType::Reg) {
          out.push_back(NfsSnapshotFile{std::move(path), (*resolved)->attributes.size});
        }
        break;
      }
      default: break;
    }
  }
  co_return std::expected<void, std::string>();
}

Async<void> boxed_origin_repo_walk(NfsOriginSession& session, FileHandle dir, std::string prefix, NfsRepoTree& tree,
                                   std::uint32_t depth) {
  return walk_nfs_repo_tree(session, std::move(dir), std::move(prefix), tree, depth);
}

Async<void> walk_nfs_repo_tree(NfsOriginSession& session, FileHandle dir, std::string prefix, NfsRepoTree& tree,
                               std::uint32_t depth) {
  // Unlike the snapshot walk, every file, directory or link entry must come with a handle, or the
  // walk fails.
  if (depth > kMaxWalkDepth) co_return std::unexpected(std::string("nfs origin: repo tree too deep"));
  auto entries = co_await list_nfs_dir(session, std::move(dir));
  if (!entries) co_return std::unexpected(entries.error());
  for (auto& entry : *entries) {
    if (auto bad = check_entry_name(entry.name)) co_return std::unexpected(*bad);
    std::string path = join_path(prefix, entry.name);
    switch (entry.kind) {
      case FileType::Reg:
        if (!entry.handle) co_return std::unexpected(std::string("nfs origin: server returned no file handle"));
        tree.files.push_back(NfsRepoFile{std::move(path), std::move(*entry.handle), entry.size});
        break;
      case FileType::Dir: {
        if (!entry.handle) co_return std::unexpected(std::string("nfs origin: server returned no dir handle"));
        // A directory's path is recorded before its contents, so each parent comes before its
        // children in `dirs`.
        tree.dirs.push_back(path);
        auto walked = co_await boxed_origin_repo_walk(session, std::move(*entry.handle), std::move(path), tree, depth + 1);
        if (!walked) co_return std::unexpected(walked.error());
        break;
      }
      case FileType::Lnk: {
        if (!entry.handle) co_return std::unexpected(std::string("nfs origin: server returned no link handle"));
        auto target = co_await call_nfs_readlink(session, std::move(*entry.handle));
        if (!target) co_return std::unexpected(target.error());
        std::string decoded = text::to_valid_utf8(*target);
        // The tree is recreated on local disks: a link out of it is refused.
        if (!link_target_stays_inside(path, decoded)) {
          co_return std::unexpected("nfs origin: symlink " + path + " points outside the repository");
        }
        // The target is stored as read, made valid UTF-8, and is never resolved.
        tree.symlinks.push_back(NfsRepoSymlink{std::move(path), std::move(decoded)});
        break;
      }
      // Other entry kinds are skipped.
      default: break;
    }
  }
  co_return std::expected<void, std::string>();
}

}  // namespace mrvn::cache::origin::nfs
