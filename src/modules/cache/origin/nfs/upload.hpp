// Copying a local repository tree into a directory of the NFS origin:
// directories recreated, links recreated with the same target, files sent
// in FILE_SYNC writes, resuming from what the origin already holds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/cache/copy.hpp"
#include "modules/cache/origin/nfs/calls.hpp"

namespace mrvn::cache::origin::nfs {

template <class T>
using Transfer = boost::asio::awaitable<std::expected<T, TransferError>>;

/// Uploads the entries of `local_dir` into `remote_dir`, subdirectories
/// depth first (at most 16 levels below the start).
Transfer<void> upload_tree_to_nfs(NfsOriginSession& session, std::filesystem::path local_dir, FileHandle remote_dir,
                                  bandwidth::TransferPacerPtr pacer, std::uint32_t depth);
/// `upload_tree_to_nfs` as a separately allocated step.
Transfer<void> box_upload_tree_to_nfs(NfsOriginSession& session, std::filesystem::path local_dir,
                                      FileHandle remote_dir, bandwidth::TransferPacerPtr pacer, std::uint32_t depth);

}  // namespace mrvn::cache::origin::nfs
