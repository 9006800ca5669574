// The origin questions for either kind of origin: a mounted path answered
// with ordinary file-system reads, an NFS export through the NFS client.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "modules/cache/copy.hpp"
#include "modules/cache/origin/nfs/listing.hpp"
#include "modules/manifest/manifest.hpp"

namespace mrvn::cache::origin {

/// The repository's snapshot on a mounted-path origin (blocking): every
/// file under it, paths relative to it with "/". Links are followed only
/// while they resolve beneath the repository directory (a snapshot's links
/// to its blobs do); what leads out of it, dangles or loops is skipped, and
/// a repository directory that is a link, or a snapshot that leads out of
/// it, holds none.
std::expected<std::optional<nfs::OriginSnapshotListing>, std::string> list_path_origin_snapshots(
    const std::filesystem::path& host_path, const std::string& repo_id);

/// The repository's snapshot on either kind of origin (an NFS export's
/// calls limited on `clock`).
nfs::Async<std::optional<nfs::OriginSnapshotListing>> list_origin_snapshots(manifest::SharedOrigin origin,
                                                                            rt::ClockPtr clock, std::string repo_id);

/// Removes hub/{repo dir} and its ownership marker from a mounted-path
/// origin (blocking); whether the repository directory existed.
std::expected<bool, TransferError> remove_path_origin_repo(const std::filesystem::path& host_path,
                                                           const std::string& repo_id);

/// Removes a repository from either kind of origin; whether it existed.
/// Failures are origin failures (kind code 9). An NFS export's calls are
/// limited on `clock`.
boost::asio::awaitable<std::expected<bool, TransferError>> remove_origin_repo(manifest::SharedOrigin origin,
                                                                             rt::ClockPtr clock, std::string repo_id);

}  // namespace mrvn::cache::origin
