// Publishing a repository of this node's cache onto the shared origin: a
// paced copy into a mounted path, or an upload onto the NFS export, each
// followed by the ownership marker beside the published repository.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/cache/copy.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/manifest/manifest.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::cache::origin {

// An NFS export is reached over sessions whose call limits run on `clock`.

/// Whether this node can create a file in the origin's root.
boost::asio::awaitable<bool> probe_origin_writable(manifest::SharedOrigin origin, rt::ClockPtr clock);

/// `local_repo` copied to {host_path}/hub/{repo dir} under a reservation of
/// its size on that file system (in `reservations`), then the ownership
/// marker written beside it. Failures are origin failures (kind code 9) or
/// the copy's own.
boost::asio::awaitable<std::expected<void, TransferError>> publish_repo_to_path_origin(
    std::filesystem::path host_path, std::filesystem::path local_repo, std::string repo_id, std::string marker_text,
    bandwidth::TransferPacerPtr pacer, DiskReservationsPtr reservations);

/// Writes `marker_text` as the ownership marker beside the origin's copy of
/// `repo_id` when that marker is missing or empty: a publication killed
/// after its rename left the repository without it.
boost::asio::awaitable<std::expected<void, TransferError>> write_missing_origin_marker(manifest::SharedOrigin origin,
                                                                                       rt::ClockPtr clock,
                                                                                       std::string repo_id,
                                                                                       std::string marker_text);

/// The publication onto either kind of origin.
boost::asio::awaitable<std::expected<void, TransferError>> publish_repo_to_origin(manifest::SharedOrigin origin,
                                                                                  rt::ClockPtr clock,
                                                                                  std::filesystem::path local_repo,
                                                                                  std::string repo_id,
                                                                                  std::string marker_text,
                                                                                  bandwidth::TransferPacerPtr pacer,
                                                                                  DiskReservationsPtr reservations);

}  // namespace mrvn::cache::origin
