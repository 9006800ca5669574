// Publishing a local repository onto the NFS origin: uploaded into
// hub/{repo}.staging-tmp-{revision} (resumed by the next attempt), moved into
// place by one RENAME, then the ownership marker beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "modules/cache/origin/nfs/upload.hpp"

namespace mrvn::cache::origin::nfs {

inline constexpr std::string_view kStagingRevisionName = ".mrvn-staging-revision";
inline constexpr std::string_view kWriteProbeName = ".mrvn-write-probe";
inline constexpr int kSeedAttempts = 3;

/// The revision the origin's hub/{repo_dir_name} names; none when hub holds
/// no directory of that name.
Transfer<std::optional<std::string>> read_origin_repo_revision(NfsOriginSession& session, FileHandle hub,
                                                               std::string repo_dir_name);

/// The staging directory, reused when its revision marker names `revision`,
/// otherwise made afresh.
Transfer<FileHandle> prepare_origin_staging_dir(NfsOriginSession& session, FileHandle hub, std::string staging_name,
                                                std::string revision);

/// Writes `marker_text` as the ownership marker beside hub/{repo dir} when
/// that marker is missing or empty (a publication killed after its RENAME).
Transfer<void> write_missing_nfs_marker(NfsOriginSession& session, std::string repo_id, std::string marker_text);
/// The same on a session of its own.
Transfer<void> write_missing_nfs_origin_marker(NfsOriginConfig config, rt::ClockPtr clock, std::string repo_id,
                                               std::string marker_text);

/// One attempt on an open session.
Transfer<void> run_nfs_seed_attempt(NfsOriginSession& session, std::filesystem::path local_repo, std::string repo_id,
                                    std::string marker_text, bandwidth::TransferPacerPtr pacer);

/// Up to three attempts, each on a session of its own, 500 ms apart on
/// `clock`.
Transfer<void> seed_repo_to_nfs(NfsOriginConfig config, rt::ClockPtr clock, std::filesystem::path local_repo,
                                std::string repo_id, std::string marker_text, bandwidth::TransferPacerPtr pacer);

/// Whether a file can be created in the origin's root (the probe file is
/// removed again).
boost::asio::awaitable<bool> probe_nfs_origin_writable(NfsOriginConfig config, rt::ClockPtr clock);

/// FSSTAT's available bytes of the origin.
Async<std::uint64_t> query_nfs_origin_free_bytes(NfsOriginConfig config, rt::ClockPtr clock);

}  // namespace mrvn::cache::origin::nfs
