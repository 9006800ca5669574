// The NFS origin's side of the origin copy: one planned file of a snapshot
// read from the export (links followed) into the fetch's destination,
// resuming from the destination's length.
//
//   FetchContext ctx;
//   ctx.nfs_reader = make_nfs_planned_file_reader(clock);
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "modules/cache/copy.hpp"
#include "modules/staging/peer/origin_copy.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::staging {

/// From this many bytes left the file is read by striped readers; below it
/// by sequential reads over the copy's own session.
inline constexpr std::uint64_t kNfsStripedCopyFrom = 8388608;

/// Copies `copy` from its NFS origin; every failure is an OriginRead
/// TransferError (kind Origin) holding the NFS origin's message. The
/// origin's call limits run on `clock`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, cache::TransferError>> read_planned_file_from_nfs(
    std::shared_ptr<const OriginFileCopy> copy, rt::ClockPtr clock);

/// `read_planned_file_from_nfs` on `clock` as the fetch's reader.
NfsPlannedFileReader make_nfs_planned_file_reader(rt::ClockPtr clock);

}  // namespace mrvn::staging
