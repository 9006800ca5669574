// Copy of one planned file of a snapshot from the shared origin into the
// fetch's destination, resuming from the destination's length. The
// mounted-path origin is read here; an NFS origin through the reader that
// the NFS origin provides (handed in by the fetch's context).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/cache/copy.hpp"
#include "modules/manifest/manifest.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/peer/progress.hpp"

namespace mrvn::staging {

/// Progress of an origin copy: (Add, n) after n bytes were written;
/// (Subtract, size) after an oversized destination was removed.
using OriginProgress = std::function<void(SourceProgressOp, std::uint64_t)>;

struct OriginFileCopy {
  manifest::SharedOrigin origin;
  std::string repo_id;
  std::string revision;
  std::string rel_path;
  std::uint64_t size = 0;
  std::filesystem::path destination;
  bandwidth::TransferPacerPtr pacer;
  OriginProgress progress;
};

/// The NFS origin's side of the copy: resolves hub/{repo dir}/snapshots/
/// {revision}/{relPath} on the export (links followed) and writes the bytes
/// from the destination's length to `size` into the destination, with the
/// pacer and the progress; every failure is an OriginRead TransferError
/// (kind Origin) with the NFS messages.
using NfsPlannedFileReader =
    std::function<boost::asio::awaitable<std::expected<void, cache::TransferError>>(std::shared_ptr<const OriginFileCopy>)>;

/// Removes a destination that a chunked download left behind (its sidecar
/// is still there): its length says nothing about its content. True when
/// it was reset.
bool reset_chunked_leftover_blocking(const std::filesystem::path& destination);

/// `nfs_reader` copies from an NFS origin; without one such an origin
/// fails with "nfs origin: reader unavailable".
[[nodiscard]] boost::asio::awaitable<std::expected<void, StagingError>> copy_planned_file_from_origin(
    std::shared_ptr<const OriginFileCopy> copy, NfsPlannedFileReader nfs_reader);

}  // namespace mrvn::staging
