// Copying a whole repository from an NFS origin into a local cache: the
// repository's tree walked on the origin, its files fetched into the
// staging sibling of the destination (continuing what an earlier fetch of
// the same revision left there), its links recreated, then published by
// one rename. Up to three attempts.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/cache/copy.hpp"
#include "modules/manifest/manifest.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::staging {

inline constexpr int kNfsRepoFetchAttempts = 3;
/// Files with at least this many bytes left are read in parallel stripes.
inline constexpr std::uint64_t kStripedFetchBytes = 8388608;
inline constexpr std::size_t kNfsRepoFetchesInFlight = 3;

struct NfsRepoFetch {
  manifest::SharedOrigin::Nfs origin;
  std::string repo_id;
  /// The destination repository directory in a local hub.
  std::filesystem::path repo_dir;
  /// Events as the copy reports them: resumed (once), copied, discarded
  /// oversized partial, staging reset.
  cache::CopyProgress progress;
  bandwidth::TransferPacerPtr pacer;
  /// The stage's cancel flag: the fetch stops at the next chunk.
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

/// Failures are origin failures (kind Origin), a cancelled copy, or the
/// publication's own copy error. The origin's call limits and the pause
/// between attempts run on `clock`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, cache::TransferError>> fetch_nfs_origin_repo(
    NfsRepoFetch fetch, rt::ClockPtr clock);

}  // namespace mrvn::staging
