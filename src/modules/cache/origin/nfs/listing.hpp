// What the NFS origin holds: a repository's revision, a snapshot's files,
// and the inventory of every repository of its hub.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cache/origin/nfs/walk.hpp"
#include "modules/cache/private_metadata.hpp"
#include "modules/cache/shared_origin.hpp"

namespace mrvn::cache::origin::nfs {

inline constexpr std::string_view kPrivateMetadataName = ".mrvn-private.json";

struct OriginSnapshotListing {
  std::string revision;
  std::vector<NfsSnapshotFile> files;
  std::uint64_t total_bytes = 0;
};

/// The revision refs names ("main", else the first ref in byte order), when
/// it is 40 or 64 hex digits.
Async<std::optional<std::string>> read_nfs_repo_main_ref(NfsOriginSession& session, FileHandle repo_dir);

/// The repository's current snapshot on the origin; none when the origin
/// holds no usable snapshot of it. Opens and closes its own session.
Async<std::optional<OriginSnapshotListing>> list_nfs_origin_snapshots(NfsOriginConfig config, rt::ClockPtr clock,
                                                                      std::string repo_id);

std::optional<NfsDirEntry> find_private_metadata_entry(std::vector<NfsDirEntry> entries);

/// The metadata is valid for the repository and revision and every file of
/// its manifest is in `files` with the same size.
bool check_origin_private_repo(const cache::PrivateModelMetadata& metadata, std::string_view repo_id,
                               std::string_view revision, const std::vector<NfsSnapshotFile>& files);

/// Sum of the sizes of every non-directory object under `dir` (16 levels;
/// deeper ones count nothing), saturating.
Async<std::uint64_t> measure_nfs_tree_bytes(NfsOriginSession& session, FileHandle dir, std::uint32_t depth);

/// The hub's repositories in name order, at most `limit`. Opens and closes
/// its own session.
Async<std::vector<OriginInventoryEntry>> list_nfs_origin_inventory(NfsOriginConfig config, rt::ClockPtr clock,
                                                                   std::size_t limit);

}  // namespace mrvn::cache::origin::nfs
