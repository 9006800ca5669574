// Walks of a hub repository on the NFS origin: resolving a snapshot path
// through relative symbolic links, the snapshot's file list, and the whole
// repository tree (links recorded, not followed). Names from the server
// that cannot be a single path component ("/" or NUL inside, "." or "..")
// are refused as walk errors, never turned into paths.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cache/origin/nfs/calls.hpp"

namespace mrvn::cache::origin::nfs {

inline constexpr std::uint32_t kMaxLinkHops = 8;
inline constexpr std::uint32_t kMaxWalkDepth = 16;

struct NfsSnapshotFile {
  std::string path;
  std::uint64_t size = 0;
  friend bool operator==(const NfsSnapshotFile&, const NfsSnapshotFile&) = default;
};

struct ResolvedObject {
  FileHandle handle;
  Attributes attributes;
};

struct NfsRepoFile {
  std::string path;
  FileHandle handle;
  std::uint64_t size = 0;
};

struct NfsRepoSymlink {
  std::string path;
  std::string target;
};

struct NfsRepoTree {
  std::vector<std::string> dirs;
  std::vector<NfsRepoFile> files;
  std::vector<NfsRepoSymlink> symlinks;
};

/// Directories one walk has already looked up, by (parent handle, name), so
/// that links into the same directory (`blobs`) look it up once per walk.
struct NfsDirLookups {
  std::map<std::pair<FileHandle, std::string>, FileHandle> found;
};

/// Lower-case SHA-256 hex: exactly 64 of 0-9, a-f.
bool is_sha256_hex(std::string_view text);

/// Refused when a server's entry name holds "/" or NUL, is empty, "." or "..".
std::optional<std::string> check_entry_name(std::string_view name);

/// Whether a relative `target` of the link at `link_path` (relative to the
/// repository directory) stays inside the repository.
bool link_target_stays_inside(std::string_view link_path, std::string_view target);

/// Resolves `components` from `start`; the bottom of `stack` is the
/// repository directory, below which ".." never goes. Absent: missing, a
/// non-directory mid-path, or a directory at the end. `lookups`, when
/// given, remembers directories found for the rest of one walk.
Async<std::optional<ResolvedObject>> resolve_nfs_snapshot_path(NfsOriginSession& session,
                                                               std::vector<FileHandle> stack, FileHandle start,
                                                               std::vector<std::string> components,
                                                               std::uint32_t hops, NfsDirLookups* lookups = nullptr);
/// `resolve_nfs_snapshot_path` as a separately allocated step.
Async<std::optional<ResolvedObject>> box_nfs_snapshot_walk(NfsOriginSession& session, std::vector<FileHandle> stack,
                                                           FileHandle start, std::vector<std::string> components,
                                                           std::uint32_t hops, NfsDirLookups* lookups = nullptr);

/// Appends every regular file under the stack's top (links resolved) to
/// `out`, depth first in the server's order. A link listed with its handle
/// is read at once (READLINK, then its target); directories met on the way
/// are looked up once per walk (`lookups`, made by the top level if absent).
Async<void> walk_nfs_snapshot_files(NfsOriginSession& session, std::vector<FileHandle> stack, std::string prefix,
                                    std::vector<NfsSnapshotFile>& out, std::uint32_t depth,
                                    NfsDirLookups* lookups = nullptr);

/// Records every directory, file and link under `dir` into `tree`.
Async<void> walk_nfs_repo_tree(NfsOriginSession& session, FileHandle dir, std::string prefix, NfsRepoTree& tree,
                               std::uint32_t depth);
/// `walk_nfs_repo_tree` as a separately allocated step.
Async<void> boxed_origin_repo_walk(NfsOriginSession& session, FileHandle dir, std::string prefix, NfsRepoTree& tree,
                                   std::uint32_t depth);

}  // namespace mrvn::cache::origin::nfs
